// scan_client: a host program of RMZFormatsR02.dll. It converts scans into one output file through
// the writer library and the exporter plug-in that the output's extension chooses, with every
// path in POSIX form.
//   scan_client <point-cloud SDK library> <output> <scan>...
// Prints the files written; exit code 0 when the conversion succeeded, 1 otherwise.
//
// The program defines, and exports (ENABLE_EXPORTS), functions under names that KovraneR02.dll
// once used inside itself: had they taken the place of its own, no plug-in would be trusted and
// no loaded library found by its name.
#include <cstdio>
#include <string>

#include <kovrane/base/strings.h>
#include <kovrane/platform/paths.h>
#include <kovrane/rmz_formats/conversion.h>
#include <kovrane/rmz_formats/import_batch.h>

struct stat;
namespace platform::internal {
const char* UntrustedReason(const ::stat&) { return "the host trusts no file"; }
char16_t UpperUnit(char16_t) { return u'?'; }
}  // namespace platform::internal

namespace {

std::u16string Wide(const char* text) { return WString(text, KovraneCharEncoding::Utf8); }

class Errors : public zt_formats::Feedback {
 public:
  void progress(zt_formats::ImportBatch*, const WChar*, int, int, int,
                zt_formats::ConvertPhase) override {}
  void error(zt_formats::ImportBatch*, const WChar* fileName, zt_formats::Result result, int,
             zt_formats::ConvertPhase phase) override {
    std::fprintf(stderr, "scan_client: code %d in phase %d for '%s'\n", static_cast<int>(result),
                 static_cast<int>(phase),
                 platform::ToHostPath(std::u16string_view(fileName)).c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: scan_client <point-cloud SDK library> <output> <scan>...\n");
    return 2;
  }
  if (zt_formats::Initialize() != zt_formats::ResultSuccess) {
    std::fprintf(stderr, "scan_client: the writer library cannot be bound\n");
    return 1;
  }
  if (zt_formats::LoadZelkorAPI(Wide(argv[1]).c_str()) != zt_formats::ResultSuccess) {
    std::fprintf(stderr, "scan_client: the point-cloud SDK '%s' cannot be loaded\n", argv[1]);
    return 1;
  }
  Errors errors;
  zt_formats::ImportBatch batch(u"scan_client");
  batch.setFeedbackObject(&errors);
  batch.setBatchMode(zt_formats::BatchModeCombined);
  batch.setOutputFilename(Wide(argv[2]).c_str());
  for (int i = 3; i < argc; ++i) batch.addImportFile(Wide(argv[i]).c_str());

  const zt_formats::Result result = zt_formats::ConvertBatchToRMZ(&batch);
  for (int i = 0; i < batch.numExportedFiles(); ++i)
    std::printf("written: %s\n",
                platform::ToHostPath(std::u16string_view(batch.getExportedFilenameW(i))).c_str());
  if (result != zt_formats::ResultSuccess) {
    std::fprintf(stderr, "scan_client: the conversion failed with code %d\n",
                 static_cast<int>(result));
    return 1;
  }
  return 0;
}
