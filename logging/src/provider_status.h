// The int status that the providers' and the configuration's members return on failure (private
// to logging/src).
#pragma once

#include <kovrane/base/types.h>

namespace KovraneR0200 {
namespace NativeLogging {

inline constexpr int kError = static_cast<int>(KovraneStatus::ERROR);

}  // namespace NativeLogging
}  // namespace KovraneR0200
