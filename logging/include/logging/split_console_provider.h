// The split-console provider: side-by-side panes on the console, one per namespace, and a
// namespace that may drive the console title. Chosen for CONSOLE_PROVIDER when
// KOVRANE_SPLIT_CONSOLE_LOG names panes.
#pragma once

#include "logging/log_provider.h"

namespace KovraneR0200 {
namespace NativeLogging {
namespace Provider {

// A new SplitConsoleProvider when KOVRANE_SPLIT_CONSOLE_LOG names panes (comma-separated), else a
// new ConsoleProvider.
ILogProvider* CreateConsoleProvider();

}  // namespace Provider
}  // namespace NativeLogging
}  // namespace KovraneR0200
