// A host whose own folders carry the names of the SDK's (base/types.h), searched before the SDK's
// include folder: each includes its own.
#include "base/types.h"

#include <kovrane/data_sources/data_source_manager.h>
#include <kovrane/logging/logging_config.h>
#include <kovrane/rmz_formats/format_table.h>

int main() {
  const WChar* kind = u".plx";
  return plant::kDocumentKinds == 3 && kind[0] == u'.' ? 0 : 1;
}
