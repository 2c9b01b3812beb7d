// convert_scans: the conversion command of the install, a host of RMZFormatsR02.dll. It builds
// an import batch of scan files (a name with "*" or "?" is a search path, which must match a
// scan), converts it through the writer library into the output file, showing the batch's
// progress as it goes, and lists the files written. With --levels it reads each written TZV file
// back and prints its levels and their point counts. Ctrl-C cancels the conversion while scans
// are read (a second one ends the program). Progress and results go to standard output, errors
// to standard error.
// Exit code 0 converted (or --help or --version answered), 1 the conversion failed (each error
// with what its code means), 2 bad arguments, a pattern that matches no scan, or a writer library
// that cannot be bound.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/kovrane_version.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include <kovrane/rmz_formats/conversion.h>
#include <kovrane/rmz_formats/import_batch.h>
#include "halvorn_pointcloud_format_tzv/tzv_reader.h"

namespace {

constexpr char kUsage[] =
    "usage: convert_scans [--mode 1|2|3] [--levels] OUTPUT SCAN...\n"
    "       convert_scans --help | --version\n"
    "  OUTPUT      the file to write (its extension chooses the exporter), or in modes 1 and 2\n"
    "              a folder for TZV files named after the scans\n"
    "  SCAN        an RMZ scan file, or a folder and pattern such as scans/*.rmz, which must\n"
    "              match at least one scan\n"
    "  --mode N    1 one output per scan written by the reader, 2 one per scan, 3 one for all\n"
    "              (default 3)\n"
    "  --levels    print the levels and point counts of each TZV file written\n"
    "  --help      print this usage and exit\n"
    "  --version   print the product line's version and exit\n";

// The rest of --help.
constexpr char kHelp[] =
    "\n"
    "Progress, the files written and their levels go to standard output; errors, each with the\n"
    "code of the conversion and what it means, to standard error. Ctrl-C cancels the conversion.\n"
    "\n"
    "Exit codes:\n"
    "  0    the scans were converted (or --help or --version answered)\n"
    "  1    the conversion failed, or a file written cannot be read back (--levels)\n"
    "  2    bad arguments, a pattern that matches no scan, or the writer library RMZWriterR02.dll\n"
    "       cannot be bound\n"
    "\n"
    "Codes of the conversion:\n"
    "  2    no exporter takes the output's extension, or the exporter failed\n"
    "  3    a scan's output could not be started, or two scans have one output name\n"
    "  6    a scan could not be read\n"
    "  9    no exporter is chosen: the output names no extension, and no default is installed\n"
    "  10   no reader takes this kind of scan\n"
    "  11   a scan, or an output's folder, cannot be opened or written\n"
    "  12   cancelled\n"
    "\n"
    "Files: RMZWriterR02.dll and VextrelZelkorAPIR02.dll beside the program, the exporter\n"
    "plug-ins below \"PointCloudExporters\" beside the writer library.\n";

int Usage(const char* problem) {
  std::fprintf(stderr, "convert_scans: %s\n%s", problem, kUsage);
  return 2;
}

// A host path in the Windows form the batch speaks.
std::u16string WindowsPath(const std::string& hostPath) {
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(hostPath, ignored);
  return platform::FromHostPath(absolute.lexically_normal().string());
}

std::string HostPath(const WChar* windowsPath) {
  return windowsPath == nullptr ? std::string()
                                : platform::ToHostPath(std::u16string_view(windowsPath));
}

// Set by Ctrl-C; the next progress report cancels the batch.
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
  g_interrupted = 1;
  std::signal(SIGINT, SIG_DFL);
}

// What a result of the conversion means.
const char* Meaning(int result) {
  switch (result) {
    case zt_formats::ResultFailure:
      return "no exporter takes the output's extension, or the exporter failed (its cause is on "
             "standard error above)";
    case zt_formats::ResultStreamStartFailed:
      return "the scan's output could not be started, or another scan of the batch has the same "
             "output name";
    case zt_formats::ResultNoBatch:
      return "no batch";
    case zt_formats::ResultReadFailed:
      return "the scan could not be read";
    case 9:
      return "no exporter is chosen: the output's extension names none, and no default exporter "
             "is installed";
    case zt_formats::ResultUnsupportedFormat:
      return "no reader takes this kind of scan";
    case zt_formats::ResultCannotOpenFile:
      return "the file cannot be opened: a scan that cannot be read, or an output whose folder is "
             "missing or cannot be written";
    case zt_formats::ResultCancelled:
      return "cancelled";
  }
  return "a code of the exporter (its cause is on standard error above)";
}

const char* PhaseName(zt_formats::ConvertPhase phase) {
  switch (phase) {
    case zt_formats::ConvertPhaseLoad:
      return "load";
    case zt_formats::ConvertPhaseRead:
      return "read";
    case zt_formats::ConvertPhaseWrite:
      return "write";
  }
  return "?";
}

// One line whenever a percentage, the scan or the phase changes; every error.
class ProgressPrinter : public zt_formats::Feedback {
 public:
  void progress(zt_formats::ImportBatch* batch, const WChar* fileName, int totalPercent,
                int filePercent, int fileIndex, zt_formats::ConvertPhase phase) override {
    if (g_interrupted != 0 && !cancelled_) {
      cancelled_ = true;
      zt_formats::CancelBatchToRMZ(batch);
    }
    if (totalPercent == lastTotal_ && filePercent == lastFilePercent_ && fileIndex == lastIndex_ &&
        phase == lastPhase_) {
      return;
    }
    lastTotal_ = totalPercent;
    lastFilePercent_ = filePercent;
    lastIndex_ = fileIndex;
    lastPhase_ = phase;
    std::printf("[%3d%%] scan %d %s: %s %d%%\n", totalPercent, fileIndex + 1,
                std::filesystem::path(HostPath(fileName)).filename().c_str(), PhaseName(phase),
                filePercent);
    std::fflush(stdout);
  }
  void error(zt_formats::ImportBatch*, const WChar* fileName, zt_formats::Result result,
             int fileIndex, zt_formats::ConvertPhase phase) override {
    std::fflush(stdout);
    std::fprintf(stderr, "convert_scans: scan %d %s: code %d in the %s phase: %s\n", fileIndex + 1,
                 HostPath(fileName).c_str(), static_cast<int>(result), PhaseName(phase),
                 Meaning(result));
  }

 private:
  bool cancelled_ = false;
  int lastTotal_ = -1;
  int lastFilePercent_ = -1;
  int lastIndex_ = -1;
  zt_formats::ConvertPhase lastPhase_ = zt_formats::ConvertPhaseLoad;
};

// The levels of a TZV file and their point counts; false when it cannot be read.
bool PrintLevels(const WChar* fileName) {
  using halvorn_pointcloud_format_tzv::TZVReader;
  try {
    halvorn_system_storage::CppFS storage;
    const std::unique_ptr<TZVReader> reader(TZVReader::open(&storage, fileName, false));
    if (reader == nullptr) return false;
    const int levels = reader->getLevelCount();
    std::printf("  %d levels\n", levels);
    for (int level = 0; level < levels; ++level) {
      std::printf("  level %d: %lld points\n", level,
                  static_cast<long long>(reader->getPointCount(level).value()));
    }
    return true;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "convert_scans: %s cannot be read: %s\n", HostPath(fileName).c_str(),
                 e.what());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int mode = zt_formats::BatchModeCombined;
  bool levels = false;
  int next = 1;
  for (; next < argc && std::string_view(argv[next]).starts_with("--"); ++next) {
    const std::string_view option = argv[next];
    if (option == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (option == "--version") {
      std::fputs("convert_scans " KOVRANE_VERSION "\n", stdout);
      return 0;
    }
    if (option == "--levels") {
      levels = true;
    } else if (option == "--mode" && next + 1 < argc) {
      const std::string_view value = argv[++next];
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), mode);
      if (error != std::errc() || end != value.data() + value.size() || mode < 1 || mode > 3) {
        return Usage("bad batch mode");
      }
    } else {
      return Usage("unknown option");
    }
  }
  if (argc - next < 2) return Usage("an output and at least one scan are needed");
  // A folder takes one TZV file per scan, named after it.
  std::u16string output = WindowsPath(argv[next]);
  std::error_code ignored;
  if (std::filesystem::is_directory(argv[next], ignored)) {
    if (mode == zt_formats::BatchModeCombined) {
      return Usage("mode 3 writes one file: name it, such as out/all.tzv");
    }
    output += u"\\*.tzv";
  }

  // A pattern that matches no scan is said as such, before anything is converted.
  for (int i = next + 1; i < argc; ++i) {
    const std::u16string scan = WindowsPath(argv[i]);
    if (scan.find_first_of(u"*?") == std::u16string::npos) continue;
    zt_formats::ImportBatch probe(u"convert_scans");
    probe.addSearchPath(scan.c_str());
    if (probe.extractFilePaths() == 0) {
      std::fprintf(stderr, "convert_scans: no scan matches '%s'\n", argv[i]);
      return 2;
    }
  }

  if (zt_formats::Initialize() != zt_formats::ResultSuccess) {
    std::fprintf(stderr, "convert_scans: the writer library RMZWriterR02.dll cannot be bound\n");
    return 2;
  }
  ProgressPrinter printer;
  zt_formats::ImportBatch batch(u"convert_scans");
  batch.setFeedbackObject(&printer);
  batch.setBatchMode(static_cast<zt_formats::BatchMode>(mode));
  if (!batch.setOutputFilename(output.c_str())) return Usage("output name too long or not a name");
  for (int i = next + 1; i < argc; ++i) {
    const std::u16string scan = WindowsPath(argv[i]);
    if (scan.find_first_of(u"*?") != std::u16string::npos) {
      batch.addSearchPath(scan.c_str());
    } else {
      batch.addImportFile(scan.c_str());
    }
  }

  std::signal(SIGINT, OnInterrupt);
  const zt_formats::Result result = zt_formats::ConvertBatchToRMZ(&batch);
  std::printf("%d scans, %d files written\n", batch.numImportFiles(), batch.numExportedFiles());
  bool readable = true;
  for (int i = 0; i < batch.numExportedFiles(); ++i) {
    std::printf("%s\n", HostPath(batch.getExportedFilenameW(i)).c_str());
    if (levels) readable = PrintLevels(batch.getExportedFilenameW(i)) && readable;
  }
  if (result != zt_formats::ResultSuccess) {
    std::fflush(stdout);
    std::fprintf(stderr, "convert_scans: the conversion failed: code %d: %s\n",
                 static_cast<int>(result), Meaning(result));
    return 1;
  }
  return readable ? 0 : 1;
}
