// What StrevaloR02.dll exports: the classes marked STREVALO_EXPORT. The library is built with
// hidden visibility, so its other names stay inside it and no function a host program defines
// can take the place of one of its own.
#pragma once

#define STREVALO_EXPORT __attribute__((visibility("default")))
