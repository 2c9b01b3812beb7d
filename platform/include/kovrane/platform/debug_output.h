// Debugger output (OutputDebugStringW). Linux has no debugger output channel: the text goes to
// the hook a test installs, and nowhere otherwise.
//
// Installing a hook and sending text are thread-safe; a hook may be called from any thread and
// must stay callable while other threads may still send text through it.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <string_view>

namespace platform {

using DebugOutputHook = void (*)(std::u16string_view text);

// Installs `hook` (null removes it) and returns the hook it replaces.
DebugOutputHook SetDebugOutputHook(DebugOutputHook hook);
// Hands `text` to the installed hook; does nothing without one.
void OutputDebugString(std::u16string_view text);
// The same for 8-bit text, taken as UTF-8.
void OutputDebugStringA(std::string_view text);

}  // namespace platform

KOVRANE_EXPORTS_END
