// The output files of a running conversion: whether one can be made where its name says, and
// afterwards whether the conversion made it (a file under the name that was not there before,
// or that is no longer the file that was). Used by the driver and, in batch mode 1, by the
// handler that writes each scan's output; one conversion runs at a time.
#pragma once

#include <string_view>

namespace zt_formats::internal {

// Forgets the outputs of the last conversion.
void ClearPlannedOutputs();
// True when an output can be made at `name`: its folder exists, is a folder and may be written,
// and the name is no folder. The state of what stands under the name now is kept, for
// OutputWritten.
bool PlanOutput(std::u16string_view name);
// True when a file stands under `name` that this conversion wrote: none stood there when it was
// planned, or the file there now is another (identity, size or time of its last write differ).
bool OutputWritten(std::u16string_view name);

// The code with which the handler of batch mode 1 failed to write a scan's output (reported
// already), 0 when none; taking it clears it.
void NoteWriteFailure(int code);
int TakeWriteFailure();

}  // namespace zt_formats::internal
