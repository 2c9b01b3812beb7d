#include "logging/split_console_provider.h"

#include "logging/providers.h"

namespace KovraneR0200 {
namespace NativeLogging {
namespace Provider {

ILogProvider* CreateConsoleProvider() { return new ConsoleProvider(); }

}  // namespace Provider
}  // namespace NativeLogging
}  // namespace KovraneR0200
