// State the driver shares with the writer binding and the handlers.
#pragma once

#include <kovrane/rmz_formats/import_batch.h>

namespace zt_formats::internal {

// True once Initialize has bound every required writer function.
bool WriterBound();
// The batch being converted, or null; the writer's progress reaches it.
ImportBatch* CurrentBatch();

// The one conversion of the process: a second one (or a binding of the writer or the SDK) waits
// until the first has ended. Enter refuses at once, without waiting, on the thread that holds
// the gate already (a call made from a Feedback callback of the running conversion).
class ConversionGate {
 public:
  ConversionGate() = default;
  ~ConversionGate();
  ConversionGate(const ConversionGate&) = delete;
  ConversionGate& operator=(const ConversionGate&) = delete;

  bool Enter();

 private:
  bool entered_ = false;
};

}  // namespace zt_formats::internal
