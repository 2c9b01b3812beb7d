/*
 * Reads, writes and removes environment variables of the process; each call first passes its name
 * through UsableName, and the wide reader converts what the narrow one returns.
 */
#include <kovrane/platform/environment.h>

#include <cstdlib>
#include <string>

#include <kovrane/platform/unicode.h>

namespace platform {

namespace {
// An '=' would end the name early in a NAME=value entry, and an embedded NUL would cut it at
// c_str(), so another variable would be addressed.
bool UsableName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}
}  // namespace

std::optional<std::string> GetEnv(std::string_view name) {
  if (!UsableName(name)) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  // A variable set to nothing gives an empty string, not nullopt.
  return std::string(value);
}

std::optional<std::u16string> GetEnvW(std::string_view name) {
  auto value = GetEnv(name);
  if (!value) return std::nullopt;
  return Utf8ToUtf16(*value);
}

bool SetEnv(std::string_view name, std::string_view value) {
  if (!UsableName(name)) return false;
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

bool UnsetEnv(std::string_view name) {
  if (!UsableName(name)) return false;
  return ::unsetenv(std::string(name).c_str()) == 0;
}

}  // namespace platform
