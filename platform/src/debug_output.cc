/*
 * Hands debug text to one process-wide hook, held in an atomic pointer; without a hook the text is
 * dropped.
 */
#include <kovrane/platform/debug_output.h>

#include <atomic>

#include <kovrane/platform/unicode.h>

namespace platform {

namespace {
std::atomic<DebugOutputHook> g_hook{nullptr};
}

DebugOutputHook SetDebugOutputHook(DebugOutputHook hook) { return g_hook.exchange(hook); }

void OutputDebugString(std::u16string_view text) {
  if (auto hook = g_hook.load()) hook(text);
}

void OutputDebugStringA(std::string_view text) {
  // The conversion to UTF-16 is paid for only when a hook is set.
  if (auto hook = g_hook.load()) hook(Utf8ToUtf16(text));
}

}  // namespace platform
