// The conversion command from outside: scans generated into a folder, convert_scans run from a copy
// of the libraries with an exporter plug-in beside the writer library, and what reached the
// exporter (the recording plug-in's log) or the file the TZV plug-in wrote read back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/kovrane_version.h>
#include "halvorn_pointcloud_format_tzv/tzv_reader.h"
#include "program_runner.h"
#include "rmz_scans_testing/scan_files.h"
#include "test_support/files.h"
#include "writer_scenario.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using writer_scenario::Scenario;

// Everything a descriptor gives until its end.
std::string ReadFd(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  return text;
}

// Runs `program` in a child as the user nobody (65534) when this process is root, so that the
// permissions of folders hold for it.
program_runner::RunResult RunAsNobody(const std::string& program,
                                      const std::vector<std::string>& arguments) {
  int out[2], err[2];
  program_runner::RunResult result;
  if (::pipe(out) != 0 || ::pipe(err) != 0) return result;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(120);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(121);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::thread errors([&] { result.err = ReadFd(err[0]); });
  result.out = ReadFd(out[0]);
  errors.join();
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  return result;
}

// A tmpfs of 64 KiB mounted on `at` while it lives; mounted() is false where mounting is not
// allowed.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Empties it.
  void Clear() const {
    for (const auto& entry : fs::directory_iterator(at_)) fs::remove_all(entry.path());
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The names in a folder, sorted.
Lines NamesIn(const fs::path& folder) {
  Lines names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr const char* kPlugin = "Recording.dll";

// The host and its libraries in a scenario folder; no plug-in yet.
class ScanRoad : public ::testing::Test {
 protected:
  ScanRoad() {
    for (const char* built : {CONVERT_SCANS, RMZ_FORMATS_LIBRARY, ZELKOR_SDK}) s_.AddBeside(built);
    fs::create_directories(s_.Folder() / "scans");
    fs::create_directories(s_.Folder() / "out");
  }

  std::string Path(const std::string& relative) const { return (s_.Folder() / relative).string(); }
  std::string AddScan(const std::string& name, const rmz_scan::Scan& scan) const {
    EXPECT_TRUE(rmz_scans_testing::WriteScanFile(Scenario::Win(Path("scans/" + name)), scan));
    return Path("scans/" + name);
  }
  program_runner::RunResult Run(const std::vector<std::string>& arguments) const {
    return program_runner::RunProgram(Path("convert_scans"), arguments);
  }
  Lines ExporterOf(const std::string& operation) const { return s_.LogOf(kPlugin, operation); }
  static Lines LinesOf(const std::string& text) {
    Lines lines;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  Scenario s_;
};

// With the recording plug-in as a two-pass "tzv" exporter.
class ConvertScansTest : public ScanRoad {
 protected:
  ConvertScansTest() {
    s_.AddPlugin(writer_scenario::TestExporter("RecordingExporter.dll"), kPlugin);
    s_.WriteScript(kPlugin, "extension tzv\npasses 2\n");
  }
};

TEST_F(ConvertScansTest, ScansBecomeOneFileWithBothPassesAndProgress) {
  AddScan("a.rmz", rmz_scan::StoredScan(19, {rmz_scans_testing::Point(1, 2, 3, 10, 5, 2),
                                             rmz_scans_testing::Point(4, 5, 6, 20, -5, 7)}));
  AddScan("b.rmz", rmz_scan::LineScan(1, 60000, rmz_scan::LineRule{}));
  AddScan("c.rmz", rmz_scan::RandomScan(2, 3000, rmz_scan::RandomRule{}));
  const program_runner::RunResult run = Run({Path("out/all.tzv"), Path("scans/*.rmz")});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  const Lines out = LinesOf(run.out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[out.size() - 2], "3 scans, 1 files written");
  EXPECT_EQ(out.back(), Path("out/all.tzv"));
  // Both passes read every scan (b.rmz reports once after 50000 of its points); the total
  // never goes back, and ends with the build.
  Lines progress;
  std::copy_if(out.begin(), out.end(), std::back_inserter(progress),
               [](const std::string& line) { return line.starts_with("["); });
  EXPECT_EQ(progress, (Lines{"[  0%] scan 1 a.rmz: read 0%", "[ 23%] scan 2 b.rmz: read 0%",
                             "[ 42%] scan 2 b.rmz: read 83%", "[ 46%] scan 3 c.rmz: read 0%",
                             "[ 93%] scan 3 all.tzv: write 70%", "[ 46%] scan 1 a.rmz: read 0%",
                             "[ 46%] scan 2 b.rmz: read 0%", "[ 46%] scan 2 b.rmz: read 83%",
                             "[ 46%] scan 3 c.rmz: read 0%", "[ 93%] scan 3 all.tzv: write 70%",
                             "[100%] scan 3 all.tzv: write 100%"}));
  EXPECT_EQ(ExporterOf("setPass"), (Lines{"setPass 1 -> true", "setPass 2 -> true"}));
  EXPECT_EQ(ExporterOf("startStream"),
            Lines(2, "startStream \"" + platform::Utf16ToUtf8(Scenario::Win(Path("out/all.tzv"))) +
                         "\" -> 1"));
  EXPECT_EQ(ExporterOf("addCloud").size(), 6u);
  EXPECT_EQ(ExporterOf("addPoint").size(), 2u * 63002);
  EXPECT_EQ(ExporterOf("buildRMZFile"), (Lines{"buildRMZFile -> 1"}));
}

TEST_F(ConvertScansTest, PerScanModeWritesOneFilePerScan) {
  AddScan("a.rmz", rmz_scan::LineScan(0, 3, rmz_scan::LineRule{}));
  AddScan("b.rmz", rmz_scan::LineScan(0, 4, rmz_scan::LineRule{}));
  const program_runner::RunResult run =
      Run({"--mode", "2", Path("out/*.tzv"), Path("scans/a.rmz"), Path("scans/b.rmz")});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const Lines out = LinesOf(run.out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(Lines(out.end() - 3, out.end()),
            (Lines{"2 scans, 2 files written", Path("out/a.tzv"), Path("out/b.tzv")}));
  EXPECT_EQ(ExporterOf("addPoint").size(), 2u * 7);
}

TEST_F(ConvertScansTest, FailuresAreShownWithTheirCodes) {
  AddScan("a.rmz", rmz_scan::LineScan(0, 3, rmz_scan::LineRule{}));
  std::ofstream(Path("scans/broken.rmz")) << "not a scan";
  program_runner::RunResult run =
      Run({Path("out/all.tzv"), Path("scans/a.rmz"), Path("scans/broken.rmz")});
  EXPECT_EQ(run.exitCode, 1);
  // Errors go to standard error, the results to standard output.
  const Lines err = LinesOf(run.err);
  for (const std::string& seen :
       {"convert_scans: scan 2 " + Path("scans/broken.rmz") +
            ": code 11 in the read phase: the file cannot be opened: a scan that cannot be read, "
            "or an output whose folder is missing or cannot be written",
        "convert_scans: scan 2 " + Path("scans/broken.rmz") +
            ": code 6 in the read phase: the scan could not be read",
        std::string("convert_scans: the conversion failed: code 6: the scan could not be read")}) {
    EXPECT_NE(std::find(err.begin(), err.end(), seen), err.end()) << seen << "\n" << run.err;
  }
  EXPECT_EQ(run.out.find("code 6"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("2 scans, 0 files written\n"), std::string::npos) << run.out;

  // No exporter takes the extension.
  run = Run({Path("out/all.plx"), Path("scans/a.rmz")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("convert_scans: the conversion failed: code 2: no exporter takes the "
                         "output's extension, or the exporter failed"),
            std::string::npos)
      << run.err;

  // A pattern that matches no scan is said as such, and nothing is converted; beside a scan too.
  for (const std::vector<std::string>& scans : {std::vector<std::string>{Path("scans/*.kmx")},
                                                {Path("scans/a.rmz"), Path("scans/*.kmx")},
                                                {Path("missing/*.rmz")}}) {
    std::vector<std::string> arguments = {Path("out/all.tzv")};
    arguments.insert(arguments.end(), scans.begin(), scans.end());
    run = Run(arguments);
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_EQ(run.err, "convert_scans: no scan matches '" + scans.back() + "'\n");
    EXPECT_EQ(run.out, "");  // no progress: nothing was read
  }

  struct Case {
    std::vector<std::string> arguments;
    const char* problem;
  };
  const Case cases[] = {
      {{Path("out/all.tzv")}, "an output and at least one scan are needed"},
      {{"--mode", "4", Path("out/all.tzv"), Path("scans/a.rmz")}, "bad batch mode"},
      {{"--mode"}, "unknown option"},
      {{"--fast", Path("out/all.tzv"), Path("scans/a.rmz")}, "unknown option"},
  };
  for (const Case& c : cases) {
    run = Run(c.arguments);
    EXPECT_EQ(run.exitCode, 2) << c.problem;
    EXPECT_EQ(run.err.rfind("convert_scans: " + std::string(c.problem) + "\nusage:", 0), 0u)
        << run.err;
  }

  // Asked for, the usage comes alone, whatever follows, with the exit codes and the codes of
  // the conversion; so does the version.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"},
        {"--levels", "--help", Path("out/help.tzv"), Path("scans/a.rmz")}}) {
    run = Run(arguments);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("usage: convert_scans ", 0), 0u) << run.out;
    for (const char* part :
         {"\nExit codes:\n", "\nCodes of the conversion:\n", "  12   cancelled\n"})
      EXPECT_NE(run.out.find(part), std::string::npos) << part;
    EXPECT_EQ(run.out.find("convert_scans:"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  EXPECT_FALSE(fs::exists(Path("out/help.tzv")));
  run = Run({"--version"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "convert_scans " KOVRANE_VERSION "\n");
}

TEST_F(ScanRoad, ScansBecomeATzvFileThatReadsBack) {
  s_.AddPlugin(KOVRANE_TZV_PLUGIN, "PointCloudExporterKovraneTZVR02.dll");
  AddScan("a.rmz", rmz_scan::StoredScan(19, {rmz_scans_testing::Point(-5, 2, 3, 10, 5, 2),
                                             rmz_scans_testing::Point(4, 5, 6, 20, -5, 7)}));
  AddScan("b.rmz", rmz_scan::LineScan(3, 2000, rmz_scan::LineRule{{0, 0, 0}, {0.01, 0.002, 0}}));
  rmz_scan::RandomRule box;
  box.high[0] = 20;
  box.high[1] = 8;
  box.high[2] = 7;
  AddScan("c.rmz", rmz_scan::RandomScan(1, 5000, box));
  const program_runner::RunResult run = Run({"--levels", Path("out/all.tzv"), Path("scans/*.rmz")});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  halvorn_system_storage::CppFS storage;
  const std::unique_ptr<halvorn_pointcloud_format_tzv::TZVReader> reader(
      halvorn_pointcloud_format_tzv::TZVReader::open(&storage, Scenario::Win(Path("out/all.tzv")),
                                                     false));
  ASSERT_NE(reader, nullptr);
  // Level 0 holds every point of the three scans; coarser levels thin them out.
  ASSERT_GE(reader->getLevelCount(), 2);
  EXPECT_EQ(reader->getPointCount(0).value(), 7002);
  Lines levels = {"  " + std::to_string(reader->getLevelCount()) + " levels"};
  for (int level = 0; level < reader->getLevelCount(); ++level) {
    if (level > 0) {
      EXPECT_LT(reader->getPointCount(level).value(), reader->getPointCount(level - 1).value());
    }
    levels.push_back("  level " + std::to_string(level) + ": " +
                     std::to_string(reader->getPointCount(level).value()) + " points");
  }
  // The host prints the same levels after the file's name.
  const Lines out = LinesOf(run.out);
  ASSERT_GE(out.size(), levels.size() + 1);
  EXPECT_EQ(Lines(out.end() - static_cast<long>(levels.size()) - 1, out.end()), [&] {
    Lines expected = {Path("out/all.tzv")};
    expected.insert(expected.end(), levels.begin(), levels.end());
    return expected;
  }());
  // The file spans the three scans: from a's first point to c's box.
  const halvorn_spatial_geom::Bounds* bounds = reader->getBounds();  // the file's
  ASSERT_TRUE(bounds->isValid());
  EXPECT_NEAR(bounds->getMinX(), -5, 0.01);
  EXPECT_NEAR(bounds->getMinY(), 0, 0.01);
  EXPECT_NEAR(bounds->getMinZ(), 0, 0.01);
  EXPECT_NEAR(bounds->getMaxX(), 20, 0.01);
  EXPECT_NEAR(bounds->getMaxY(), 8, 0.01);
  EXPECT_NEAR(bounds->getMaxZ(), 7, 0.01);
  // Colour and intensity, which the scans carry and the batch includes, are in the file.
  std::unique_ptr<halvorn_system_runtime::AList<halvorn_pointcloud_model::PointAttribute*>>
      attributes(reader->getAttributes());
  ASSERT_EQ(attributes->size(), 2);
  EXPECT_EQ(attributes->get(0)->getName(), u"Color");
  EXPECT_EQ(attributes->get(1)->getName(), u"Intensity");
}

// Outputs that cannot be made fail the conversion at once, before any scan is read, in every
// mode, and nothing is listed: a missing folder, and a folder the user may not write.
TEST_F(ScanRoad, OutputsThatCannotBeMadeFailAtOnce) {
  s_.AddPlugin(KOVRANE_TZV_PLUGIN, "PointCloudExporterKovraneTZVR02.dll");
  AddScan("a.rmz", rmz_scan::LineScan(3, 2000, rmz_scan::LineRule{{0, 0, 0}, {0.01, 0.002, 0}}));
  fs::create_directories(s_.Folder() / "out" / "locked");
  struct Case {
    const char* mode;
    std::string output;
    std::string failing;  // the output name the error names
    bool asNobody;
  };
  const Case cases[] = {
      {"3", Path("out/missing/all.tzv"), Path("out/missing/all.tzv"), false},
      {"2", Path("out/missing/*.tzv"), Path("out/missing/a.tzv"), false},
      {"1", Path("out/missing/*.tzv"), Path("out/missing/a_0.tzv"), false},
      {"3", Path("out/locked/all.tzv"), Path("out/locked/all.tzv"), true},
      {"2", Path("out/locked/*.tzv"), Path("out/locked/a.tzv"), true},
      {"1", Path("out/locked/*.tzv"), Path("out/locked/a_0.tzv"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + " mode " + c.mode + (c.asNobody ? " as nobody" : ""));
    const std::vector<std::string> arguments = {"--mode", c.mode, c.output, Path("scans/a.rmz")};
    const program_runner::RunResult run =
        c.asNobody ? RunAsNobody(Path("convert_scans"), arguments) : Run(arguments);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const Lines out = LinesOf(run.out);
    const Lines err = LinesOf(run.err);
    EXPECT_NE(
        std::find(err.begin(), err.end(),
                  "convert_scans: scan 1 " + c.failing +
                      ": code 11 in the read phase: the file cannot be opened: a scan that "
                      "cannot be read, or an output whose folder is missing or cannot be written"),
        err.end())
        << run.err;
    EXPECT_NE(std::find(out.begin(), out.end(), "1 scans, 0 files written"), out.end()) << run.out;
    // No scan was read.
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const std::string& l) { return l.starts_with("["); }),
              0)
        << run.out;
  }
  EXPECT_EQ(NamesIn(s_.Folder() / "out"), Lines{"locked"});
  EXPECT_EQ(NamesIn(s_.Folder() / "out" / "locked"), Lines{});
}

// On a full disk the conversion fails with the exporter's code in every mode, lists nothing and
// leaves no lock behind; the cause is on standard error.
TEST_F(ScanRoad, AFullDiskFailsTheConversion) {
  SmallDisk disk(s_.Folder() / "out" / "small");
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  s_.AddPlugin(KOVRANE_TZV_PLUGIN, "PointCloudExporterKovraneTZVR02.dll");
  AddScan("a.rmz", rmz_scan::RandomScan(3, 20000, rmz_scan::RandomRule{}));
  for (const char* mode : {"3", "2", "1"}) {
    SCOPED_TRACE(mode);
    disk.Clear();
    const std::string output =
        Path(std::string("out/small/") + (mode[0] == '3' ? "all.tzv" : "*.tzv"));
    const program_runner::RunResult run = Run({"--mode", mode, output, Path("scans/a.rmz")});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const Lines out = LinesOf(run.out);
    EXPECT_NE(std::find(out.begin(), out.end(), "1 scans, 0 files written"), out.end()) << run.out;
    EXPECT_NE(run.err.find("convert_scans: the conversion failed: code 2: "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("the disk is full"), std::string::npos) << run.err;
    for (const std::string& name : NamesIn(s_.Folder() / "out" / "small")) {
      EXPECT_FALSE(name.ends_with(".lock")) << name;
      EXPECT_NE(name, "all.tzv");
      EXPECT_NE(name, "a.tzv");
      EXPECT_NE(name, "a_0.tzv");
    }
  }
}

// Ctrl-C while the scans are read cancels the conversion: code 12, and no file of the export
// is left (neither its lock nor its temporary files).
TEST_F(ScanRoad, CtrlCCancelsTheConversionAndLeavesNoFiles) {
  s_.AddPlugin(KOVRANE_TZV_PLUGIN, "PointCloudExporterKovraneTZVR02.dll");
  AddScan("big.rmz", rmz_scan::RandomScan(3, 3000000, rmz_scan::RandomRule{}));
  platform::ProcessOptions options;
  options.arguments = {platform::FromHostPath(Path("convert_scans")),
                       platform::Utf8ToUtf16(Path("out/all.tzv")),
                       platform::Utf8ToUtf16(Path("scans/big.rmz"))};
  options.pipeStdout = options.pipeStderr = true;
  std::unique_ptr<platform::Process> process;
  ASSERT_TRUE(platform::Env::Default()->StartProcess(options, &process).ok());
  std::string err;
  std::thread errors([&] { err = program_runner::ReadAll(process->StderrPipe()); });
  // Interrupted once the second pass reads, after the first pass's write report.
  std::string out;
  bool interrupted = false;
  char buffer[4096];
  size_t got = 0;
  while (process->StdoutPipe()->Read(buffer, sizeof buffer, &got).ok() && got > 0) {
    out.append(buffer, got);
    const size_t written = out.find(": write 70%");
    if (interrupted || written == std::string::npos) continue;
    int reads = 0;
    for (size_t at = out.find(": read ", written); at != std::string::npos;
         at = out.find(": read ", at + 1))
      ++reads;
    if (reads >= 2) {
      interrupted = true;
      ::kill(process->pid(), SIGINT);
    }
  }
  errors.join();
  ASSERT_EQ(process->Wait(-1), platform::WaitResult::kExited);
  ASSERT_TRUE(interrupted) << out;
  EXPECT_EQ(process->ExitCode(), 1) << out << err;
  EXPECT_NE(err.find(": code 12 in the read phase: cancelled\n"), std::string::npos) << err;
  EXPECT_NE(err.find("convert_scans: the conversion failed: code 12: cancelled"), std::string::npos)
      << err;
  EXPECT_EQ(NamesIn(s_.Folder() / "out"), Lines{});
}

// Scans whose coordinates overflow to infinity after their first points: the refused points are
// named ten at most and counted, and nothing is written: with one point left the stream fails at
// its end, and a line of 180 points a 1e306 apart has no cell size.
TEST_F(ScanRoad, ScansOfOverflowingCoordinatesFail) {
  s_.AddPlugin(KOVRANE_TZV_PLUGIN, "PointCloudExporterKovraneTZVR02.dll");
  std::vector<rmz_scan::ScanPoint> points(2000, rmz_scans_testing::Point(1e308, 0, 0, 0, 0, 0));
  points[0] = rmz_scans_testing::Point(0, 0, 0, 0, 0, 0);
  rmz_scan::Scan stored = rmz_scan::StoredScan(0, points);
  stored.origin[0] = 1e308;
  AddScan("one.rmz", stored);
  AddScan("line.rmz", rmz_scan::LineScan(0, 2000, rmz_scan::LineRule{{0, 0, 0}, {1e306, 0, 0}}));
  const std::string output = platform::Utf16ToUtf8(Scenario::Win(Path("out/far.tzv")));
  const struct {
    const char* scan;
    std::string told;
  } cases[] = {
      {"scans/one.rmz",
       "PointCloudExporterKovraneTZV: only 1 point could be taken: 1999 of the 2000 points given "
       "to '" +
           output + "' were refused"},
      {"scans/line.rmz", "PointCloudExporterKovraneTZV: 1820 of the 2000 points given to '" +
                             output + "' were refused (the first 10 are named above)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scan);
    const program_runner::RunResult run = Run({Path("out/far.tzv"), Path(c.scan)});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("1 scans, 0 files written"), std::string::npos) << run.out;
    const Lines err = LinesOf(run.err);
    EXPECT_EQ(std::count_if(err.begin(), err.end(),
                            [](const std::string& l) {
                              return l.find(": Cannot add point ") != std::string::npos;
                            }),
              10)
        << run.err;
    EXPECT_NE(std::find(err.begin(), err.end(), c.told), err.end()) << run.err;
    EXPECT_EQ(NamesIn(s_.Folder() / "out"), Lines{});
  }
}

// Two scans of one base name in batch mode 2 would write one file: the second is an error and
// nothing is written.
TEST_F(ConvertScansTest, PerScanOutputNamesNeverCollide) {
  const std::string a = AddScan("site.rmz", rmz_scan::LineScan(0, 3, rmz_scan::LineRule{}));
  fs::create_directories(s_.Folder() / "scans" / "b");
  ASSERT_TRUE(rmz_scans_testing::WriteScanFile(Scenario::Win(Path("scans/b/site.rmz")),
                                               rmz_scan::LineScan(0, 4, rmz_scan::LineRule{})));
  const program_runner::RunResult run =
      Run({"--mode", "2", Path("out/*.tzv"), a, Path("scans/b/site.rmz")});
  EXPECT_EQ(run.exitCode, 1);
  const Lines out = LinesOf(run.out);
  const Lines err = LinesOf(run.err);
  EXPECT_NE(std::find(err.begin(), err.end(),
                      "convert_scans: scan 2 " + Path("scans/site.rmz") +
                          ": code 3 in the read phase: the scan's output could not be started, or "
                          "another scan of the batch has the same output name"),
            err.end())
      << run.err;
  EXPECT_NE(std::find(out.begin(), out.end(), "2 scans, 0 files written"), out.end()) << run.out;
  EXPECT_TRUE(ExporterOf("startStream").empty());
  EXPECT_EQ(NamesIn(s_.Folder() / "out"), Lines{});
}

// A folder as output takes one file per scan, named after it; mode 3 needs a file name.
TEST_F(ConvertScansTest, AFolderTakesOneFilePerScan) {
  AddScan("a.rmz", rmz_scan::LineScan(0, 3, rmz_scan::LineRule{}));
  AddScan("b.rmz", rmz_scan::LineScan(0, 4, rmz_scan::LineRule{}));
  for (const char* mode : {"1", "2"}) {
    const program_runner::RunResult run = Run({"--mode", mode, Path("out"), Path("scans/*.rmz")});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const Lines out = LinesOf(run.out);
    const Lines expected = mode[0] == '1' ? Lines{Path("out/a_0.tzv"), Path("out/b_1.tzv")}
                                          : Lines{Path("out/a.tzv"), Path("out/b.tzv")};
    EXPECT_EQ(Lines(out.end() - 2, out.end()), expected);
  }
  const program_runner::RunResult run = Run({Path("out"), Path("scans/a.rmz")});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(
      run.err.rfind("convert_scans: mode 3 writes one file: name it, such as out/all.tzv\n", 0), 0u)
      << run.err;
}

// An older file under the output name stays as it was and is never listed as this run's: when
// the exporter fails, and when it answers success without writing.
TEST_F(ScanRoad, AnOlderFileIsNeverListedAsThisRunsOutput) {
  s_.AddPlugin(writer_scenario::TestExporter("RecordingExporter.dll"), kPlugin);
  AddScan("a.rmz", rmz_scan::LineScan(0, 3, rmz_scan::LineRule{}));
  struct Case {
    const char* script;
    const char* mode;
    const char* output;
    const char* older;
  };
  const Case cases[] = {
      {"answer endStream#2 2 disk full\n", "3", "out/all.tzv", "out/all.tzv"},
      {"no-file\n", "3", "out/all.tzv", "out/all.tzv"},
      {"no-file\n", "2", "out/*.tzv", "out/a.tzv"},
      {"no-file\n", "1", "out/*.tzv", "out/a_0.tzv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.script) + c.mode);
    // Each case is a process of its own, with the script read at its start.
    s_.WriteScript(kPlugin, std::string("extension tzv\npasses 2\n") + c.script);
    test_support::WriteFile(s_.Folder() / c.older, "older");
    const program_runner::RunResult run =
        Run({"--mode", c.mode, Path(c.output), Path("scans/a.rmz")});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("1 scans, 0 files written"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("convert_scans: the conversion failed: code 2: "), std::string::npos)
        << run.err;
    EXPECT_EQ(test_support::ReadFile(s_.Folder() / c.older), "older");
    fs::remove(s_.Folder() / c.older);
  }
}

}  // namespace
