// The logging interface's failure status as callers see it, a number.
#pragma once

inline constexpr int kError = 0x8000;
