// Process environment variables.
//
// The values are 8-bit text as the host keeps it (UTF-8 on the systems we run on). Reading is
// thread-safe with respect to other readers; SetEnv and UnsetEnv must not race with readers, as
// with the C library they wrap.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value of variable `name`, or nullopt when it is not set.
std::optional<std::string> GetEnv(std::string_view name);
// The value converted to UTF-16, or nullopt when it is not set.
std::optional<std::u16string> GetEnvW(std::string_view name);
// Sets variable `name` to `value`. Returns false when the name is empty or holds '='.
bool SetEnv(std::string_view name, std::string_view value);
// Removes variable `name`. Returns false when the name is empty or holds '='.
bool UnsetEnv(std::string_view name);

}  // namespace platform

KOVRANE_EXPORTS_END
