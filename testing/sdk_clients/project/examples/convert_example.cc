// RMZFormatsR02.dll: the scans a pattern matches converted into one TZV file.
//   convert_example <the install's bin folder> <output .tzv> <pattern, such as /srv/scans/*.rmz>
#include <cstdio>
#include <string>

#include <kovrane/base/strings.h>
#include <kovrane/rmz_formats/conversion.h>
#include <kovrane/rmz_formats/import_batch.h>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string sdk = std::string(argv[1]) + "/VextrelZelkorAPIR02.dll";
  if (zt_formats::Initialize() != zt_formats::ResultSuccess ||
      zt_formats::LoadZelkorAPI(WString(sdk.c_str(), KovraneCharEncoding::Utf8).c_str()) !=
          zt_formats::ResultSuccess) {
    return 1;
  }
  zt_formats::ImportBatch batch(u"convert_example");
  batch.setOutputFilename(WString(argv[2], KovraneCharEncoding::Utf8).c_str());
  batch.addSearchPath(WString(argv[3], KovraneCharEncoding::Utf8).c_str());
  const zt_formats::Result result = zt_formats::ConvertBatchToRMZ(&batch);
  std::printf("%d scans, %d files written, code %d\n", batch.numImportFiles(),
              batch.numExportedFiles(), static_cast<int>(result));
  return result == zt_formats::ResultSuccess ? 0 : 1;
}
