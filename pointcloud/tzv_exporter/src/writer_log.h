// The writer's log lines (module "TZVWriter") and the numbers in them, shared by the sources of
// its stages.
#pragma once

#include <cstdint>

#include <kovrane/halvorn_system_runtime/console.h>
#include <kovrane/halvorn_system_runtime/strings.h>

namespace halvorn_pointcloud_format_tzv::writer_log {

// One line of the writer's log, written while Console::logging is on.
inline void log(const halvorn_system_runtime::String& message) {
  if (halvorn_system_runtime::Console::logging) {
    halvorn_system_runtime::Console::println(u"TZVWriter", message);
  }
}

inline halvorn_system_runtime::String text(int value) {
  return halvorn_system_runtime::Strings::fromInt(value);
}
inline halvorn_system_runtime::String text(int64_t value) {
  return halvorn_system_runtime::Strings::fromLong(value);
}

}  // namespace halvorn_pointcloud_format_tzv::writer_log
