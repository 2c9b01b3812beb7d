// The host's own base/types.h: the SDK's headers must not take it for theirs.
#pragma once

namespace plant {
constexpr int kDocumentKinds = 3;
}  // namespace plant
