// Finish and file assembly of the TZV writer.
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"

#include "halvorn_system_runtime/checks.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Assert;

String TZVWriter::finish(ProgressListener*) {
  Assert::fail(u"TZVWriter::finish is not built yet");
}

}  // namespace halvorn_pointcloud_format_tzv
