// State the driver shares with the writer binding.
#pragma once

#include "rmz_formats/import_batch.h"

namespace zt_formats::internal {

// True once Initialize has bound every required writer function.
bool WriterBound();
// The batch being converted, or null; the writer's progress reaches it.
ImportBatch* CurrentBatch();

}  // namespace zt_formats::internal
