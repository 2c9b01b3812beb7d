// A folder of its own for one run of the writer library: a copy of "RMZWriterR02.dll" (with the
// libraries it needs) and a "PointCloudExporters" folder beside it holding the plug-ins a test
// puts there; the copy is loaded by path and its ztio functions bound by name. The module list of
// the library only grows, so run one scenario per process (every test is its own process).
//
//   writer_scenario::Scenario s;
//   s.AddPlugin(writer_scenario::TestExporter("RecordingExporter.dll"), "Recording.dll");
//   s.WriteScript("Recording.dll", "name PointCloudExporterKovraneRMZ\n");
//   const writer_scenario::Ztio& z = s.Load();
//   z.ztioAddNullPoint();
//   s.Log("Recording.dll");   // {"GetModule", "addNullPoint -> 1"}
//
// Linking the target kovrane_writer_scenario builds the files it copies first. Failures to set up
// throw std::runtime_error.
#pragma once

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>
#include <kovrane/rmz_writer/ztio.h>
#include "test_support/call_log.h"
#include "test_support/files.h"
#include "test_support/temp_folder.h"

namespace writer_scenario {

#define WRITER_SCENARIO_ZTIO_FUNCTIONS(X)                                                          \
  X(initializeModuleManager)                                                                       \
  X(initializeExporter) X(ztioSetExporter) X(ztioGetExporterByExtension)                           \
      X(ztioSetExporterByExtension) X(ztioStartStream) X(ztioStartStreamW) X(ztioStartStreamA) X(  \
          ztioEndStream) X(ztioDiscardStream) X(ztioAddGroup) X(ztioAddGroupW) X(ztioAddGroupA)    \
          X(ztioAddCloud) X(ztioAddCloudW) X(ztioAddCloudA) X(ztioAddPoint) X(ztioAddNullPoint)    \
              X(ztioSetNormalQuality) X(ztioSpatialFiltering) X(ztioSetMetaTag) X(ztioSetMetaTagW) \
                  X(ztioSetMetaTagA) X(ztioSetUserMetaTag) X(ztioSetUserMetaTagW)                  \
                      X(ztioSetUserMetaTagA) X(ztioGetLastError) X(ztioGetLastErrorW)              \
                          X(ztioGetLastErrorA) X(ztioBuildRMZFile) X(ztioSetCompressionTolerance)  \
                              X(ztioSetProgressCallback) X(ztioSetProgressCallbackA)               \
                                  X(ztioSetProgressCallbackW) X(ztioGetExporter)                   \
                                      X(ztioGetExporterFileExtension) X(ztioGetNumExporterPasses)  \
                                          X(ztioSetPass) X(ztioGetPass) X(ztioSetEPSGCode)         \
                                              X(ztioGetEPSGCode) X(ztioSetEPSGCodeFromWKT)

// The 42 exports of the loaded copy, bound by name.
struct Ztio {
  void* module = nullptr;
#define WRITER_SCENARIO_MEMBER(name) decltype(&::name) name = nullptr;
  WRITER_SCENARIO_ZTIO_FUNCTIONS(WRITER_SCENARIO_MEMBER)
#undef WRITER_SCENARIO_MEMBER
};

// Built files.
inline std::filesystem::path WriterLibrary() { return KOVRANE_SCENARIO_WRITER; }
inline std::filesystem::path TestExporter(const std::string& fileName) {
  return std::filesystem::path(KOVRANE_SCENARIO_TEST_EXPORTERS) / fileName;
}
inline std::filesystem::path PlxPlatformStandIn() { return KOVRANE_SCENARIO_PLX_PLATFORM; }
inline std::filesystem::path ZtioCProbe() { return KOVRANE_SCENARIO_C_PROBE; }

class Scenario {
 public:
  // A copy of the writer library of this build.
  Scenario()
      : Scenario({KOVRANE_SCENARIO_WRITER, KOVRANE_SCENARIO_CARTOVEL, KOVRANE_SCENARIO_BASE}) {}
  // A copy of the writer library of the build whose libraries lie in `libraryFolder` (its bin/).
  explicit Scenario(const std::filesystem::path& libraryFolder)
      : Scenario({libraryFolder / "RMZWriterR02.dll", libraryFolder / "CartovelR02.dll",
                  libraryFolder / "KovraneR02.dll"}) {}
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  const std::filesystem::path& Folder() const { return root_; }
  std::filesystem::path ExportersFolder() const { return root_ / "PointCloudExporters"; }
  // The Windows form of a host path.
  static std::u16string Win(const std::filesystem::path& path) {
    return platform::FromHostPath(path.lexically_normal().string());
  }

  // Copies `built` to PointCloudExporters/<relative>, making the folders on the way; files and
  // folders are writable by their owner only. Returns the copy's path.
  std::filesystem::path AddPlugin(const std::filesystem::path& built,
                                  const std::string& relative) const {
    const std::filesystem::path target = ExportersFolder() / relative;
    MakeFolders(target.parent_path());
    Copy(built, target);
    return target;
  }
  // Makes PointCloudExporters/<relative> (and the folders on the way).
  std::filesystem::path AddFolder(const std::string& relative) const {
    MakeFolders(ExportersFolder() / relative);
    return ExportersFolder() / relative;
  }
  // The script of the recording plug-in copied to PointCloudExporters/<relative>.
  void WriteScript(const std::string& relative, const std::string& script) const {
    std::ofstream(ExportersFolder() / (relative + ".script"), std::ios::binary) << script;
  }
  // The lines of its log, empty when it wrote none.
  std::vector<std::string> Log(const std::string& relative) const {
    return test_support::SplitLines(
        test_support::ReadFile(ExportersFolder() / (relative + ".log")));
  }
  // The log lines that start with `operation` followed by a blank or the end.
  std::vector<std::string> LogOf(const std::string& relative, const std::string& operation) const {
    std::vector<std::string> lines;
    for (const std::string& line : Log(relative)) {
      if (line.rfind(operation, 0) == 0 &&
          (line.size() == operation.size() || line[operation.size()] == ' ')) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  // Copies another built file into the folder (a program to run beside the library).
  std::filesystem::path AddBeside(const std::filesystem::path& built) const {
    const std::filesystem::path target = root_ / built.filename();
    Copy(built, target);
    return target;
  }

  // Loads the copy of the writer library (once) and binds its functions.
  const Ztio& Load() {
    if (ztio_.module != nullptr) return ztio_;
    ztio_.module = platform::LoadLibrary(Win(root_ / "RMZWriterR02.dll"));
    if (ztio_.module == nullptr)
      throw std::runtime_error("cannot load the writer: " + platform::LastLibraryError());
#define WRITER_SCENARIO_BIND(name)                                                                 \
  ztio_.name = reinterpret_cast<decltype(&::name)>(platform::GetProcAddress(ztio_.module, #name)); \
  if (ztio_.name == nullptr) throw std::runtime_error("the writer lacks " #name);
    WRITER_SCENARIO_ZTIO_FUNCTIONS(WRITER_SCENARIO_BIND)
#undef WRITER_SCENARIO_BIND
    return ztio_;
  }

 private:
  static void OwnerOnlyWrites(const std::filesystem::path& path) {
    using std::filesystem::perms;
    std::filesystem::permissions(path, perms::owner_all | perms::group_read | perms::group_exec |
                                           perms::others_read | perms::others_exec);
  }
  void MakeFolders(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder);
    for (std::filesystem::path p = folder; p != root_ && p.has_parent_path(); p = p.parent_path()) {
      OwnerOnlyWrites(p);
    }
  }
  static void Copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    OwnerOnlyWrites(to);
  }

  test_support::TempFolder folder_;
  explicit Scenario(std::initializer_list<std::filesystem::path> libraries)
      : folder_("writer_scenario_"), root_(folder_.path()) {
    OwnerOnlyWrites(root_);
    for (const std::filesystem::path& built : libraries) Copy(built, root_ / built.filename());
  }

  std::filesystem::path root_;
  Ztio ztio_;
};

}  // namespace writer_scenario
