// The example host from outside: scans generated into a folder, convert_scans run from a copy
// of the libraries with an exporter plug-in beside the writer library, and what reached the
// exporter (the recording plug-in's log) or the file the TZV plug-in wrote read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "halvorn_pointcloud_format_tzv/tzv_reader.h"
#include "halvorn_system_storage/cpp_fs.h"
#include "program_runner.h"
#include "rmz_scans_testing/scan_files.h"
#include "writer_scenario.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using writer_scenario::Scenario;

// The recording plug-in is copied in under this name, and its script and its log are looked up by
// it, so the three uses must agree.
constexpr const char* kPlugin = "Recording.dll";

// The host and its libraries in a scenario folder; no plug-in yet.
class ScanRoad : public ::testing::Test {
 protected:
  // The host is copied next to its libraries, and both folders exist before a test writes a scan
  // or names an output.
  ScanRoad() {
    for (const char* built : {CONVERT_SCANS, RMZ_FORMATS_LIBRARY, ZELKOR_SDK}) s_.AddBeside(built);
    fs::create_directories(s_.Folder() / "scans");
    fs::create_directories(s_.Folder() / "out");
  }

  std::string Path(const std::string& relative) const { return (s_.Folder() / relative).string(); }
  // The file is written through the Windows form of the path, but the host form is returned, the
  // one the program takes as an argument. A failed write marks the test as failed without ending
  // it.
  std::string AddScan(const std::string& name, const rmz_scan::Scan& scan) const {
    EXPECT_TRUE(rmz_scans_testing::WriteScanFile(Scenario::Win(Path("scans/" + name)), scan));
    return Path("scans/" + name);
  }
  program_runner::RunResult Run(const std::vector<std::string>& arguments) const {
    return program_runner::RunProgram(Path("convert_scans"), arguments);
  }
  Lines ExporterOf(const std::string& operation) const { return s_.LogOf(kPlugin, operation); }
  // A final newline adds no empty line, so back() is the last line printed: "a\nb\n" and "a\nb"
  // both give {a, b}. An empty line in the middle is kept.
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
    // The plug-in and its script must be in place before Run, since the host is a separate process
    // that finds them in the folder.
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
  // Guards the indexing below: with no output, size() - 2 would wrap round to a huge index.
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[out.size() - 2], "3 scans, 1 files written");
  EXPECT_EQ(out.back(), Path("out/all.tzv"));
  // Both passes read every scan (b.rmz reports once after 50000 of its points); the total
  // never goes back, and ends with the build.
  Lines progress;
  std::copy_if(out.begin(), out.end(), std::back_inserter(progress),
               [](const std::string& line) { return line.starts_with("["); });
  // The 83% of b.rmz is 50000 of its 60000 points. The total counts scans, not points: it moves
  // from 0 to 23 over the two points of a.rmz, and by 23 again over b.rmz.
  EXPECT_EQ(progress, (Lines{"[  0%] scan 1 a.rmz: read 0%", "[ 23%] scan 2 b.rmz: read 0%",
                             "[ 42%] scan 2 b.rmz: read 83%", "[ 46%] scan 3 c.rmz: read 0%",
                             "[ 93%] scan 3 all.tzv: write 70%", "[ 46%] scan 1 a.rmz: read 0%",
                             "[ 46%] scan 2 b.rmz: read 0%", "[ 46%] scan 2 b.rmz: read 83%",
                             "[ 46%] scan 3 c.rmz: read 0%", "[ 93%] scan 3 all.tzv: write 70%",
                             "[100%] scan 3 all.tzv: write 100%"}));
  EXPECT_EQ(ExporterOf("setPass"), (Lines{"setPass 1 -> true", "setPass 2 -> true"}));
  // Parentheses, not braces: two copies of one line, as each pass starts the stream anew on the
  // same path. The exporter gets the Windows form, so the expected text is converted the same way.
  EXPECT_EQ(ExporterOf("startStream"),
            Lines(2, "startStream \"" + platform::Utf16ToUtf8(Scenario::Win(Path("out/all.tzv"))) +
                         "\" -> 1"));
  // Three scans in each of two passes.
  EXPECT_EQ(ExporterOf("addCloud").size(), 6u);
  // One pass adds 2 + 60000 + 3000 = 63002 points. The build below is logged once, not once per
  // pass.
  EXPECT_EQ(ExporterOf("addPoint").size(), 2u * 63002);
  EXPECT_EQ(ExporterOf("buildRMZFile"), (Lines{"buildRMZFile -> 1"}));
}

TEST_F(ConvertScansTest, PerScanModeWritesOneFilePerScan) {
  AddScan("a.rmz", rmz_scan::LineScan(0, 3, rmz_scan::LineRule{}));
  AddScan("b.rmz", rmz_scan::LineScan(0, 4, rmz_scan::LineRule{}));
  // The star in the output stands for the scan's name without its extension, so a.rmz gives a.tzv.
  const program_runner::RunResult run =
      Run({"--mode", "2", Path("out/*.tzv"), Path("scans/a.rmz"), Path("scans/b.rmz")});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const Lines out = LinesOf(run.out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(Lines(out.end() - 3, out.end()),
            (Lines{"2 scans, 2 files written", Path("out/a.tzv"), Path("out/b.tzv")}));
  // 3 + 4 points, each added in both passes: 14 lines.
  EXPECT_EQ(ExporterOf("addPoint").size(), 2u * 7);
}

TEST_F(ConvertScansTest, FailuresAreShownWithTheirCodes) {
  AddScan("a.rmz", rmz_scan::LineScan(0, 3, rmz_scan::LineRule{}));
  // The temporary stream is closed at the end of this statement, so the whole text is on disk
  // before the host starts.
  std::ofstream(Path("scans/broken.rmz")) << "not a scan";
  program_runner::RunResult run = Run({Path("out/all.tzv"), Path("scans/a.rmz"), Path("scans/broken.rmz")});
  EXPECT_EQ(run.exitCode, 1);
  const Lines out = LinesOf(run.out);
  // Scans are numbered from 1, so the broken one is scan 2. It is reported twice, with code 11 and
  // then code 6, and code 6 is also the code of the whole conversion. The loop looks for whole
  // lines and does not check their order.
  for (const std::string& seen : {"error: scan 2 " + Path("scans/broken.rmz") + ": code 11 in the read phase",
                                 "error: scan 2 " + Path("scans/broken.rmz") + ": code 6 in the read phase",
                                 std::string("conversion failed: code 6")}) {
    EXPECT_NE(std::find(out.begin(), out.end(), seen), out.end()) << seen << "\n" << run.out;
  }

  // No exporter takes the extension.
  run = Run({Path("out/all.plx"), Path("scans/a.rmz")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("conversion failed: code 2"), std::string::npos) << run.out;

  struct Case {
    std::vector<std::string> arguments;
    const char* problem;
  };
  // Wrong arguments end with exit code 2, where a failed conversion gives 1. A "--mode" with no
  // value after it is reported as an unknown option, not as a bad mode.
  const Case cases[] = {
      {{Path("out/all.tzv")}, "an output and at least one scan are needed"},
      {{"--mode", "4", Path("out/all.tzv"), Path("scans/a.rmz")}, "bad batch mode"},
      {{"--mode"}, "unknown option"},
      {{"--fast", Path("out/all.tzv"), Path("scans/a.rmz")}, "unknown option"},
  };
  for (const Case& c : cases) {
    run = Run(c.arguments);
    EXPECT_EQ(run.exitCode, 2) << c.problem;
    // rfind with position 0 tests only the start of the text, so the problem must come first and
    // the usage right after it.
    EXPECT_EQ(run.err.rfind("convert_scans: " + std::string(c.problem) + "\nusage:", 0), 0u) << run.err;
  }

  // Asked for, the usage comes alone, whatever follows.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, {"--levels", "--help", Path("out/help.tzv"), Path("scans/a.rmz")}}) {
    // Help goes to standard output with exit code 0, even when another option stands before it and
    // a full set of paths follows; the missing help.tzv shows that nothing was converted.
    run = Run(arguments);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("usage: convert_scans ", 0), 0u) << run.out;
    EXPECT_EQ(run.out.find("convert_scans:"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  EXPECT_FALSE(fs::exists(Path("out/help.tzv")));
}

// Built on ScanRoad itself, so the recording plug-in, which also takes "tzv", is not in the folder
// and the real exporter does the work.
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

  // Declared before the reader, which is opened with a pointer to it, so that it is destroyed
  // after the reader.
  halvorn_system_storage::CppFS storage;
  const std::unique_ptr<halvorn_pointcloud_format_tzv::TZVReader> reader(
      halvorn_pointcloud_format_tzv::TZVReader::open(&storage, Scenario::Win(Path("out/all.tzv")), false));
  ASSERT_NE(reader, nullptr);
  // Level 0 holds every point of the three scans; coarser levels thin them out.
  ASSERT_GE(reader->getLevelCount(), 2);
  // 2 + 2000 + 5000 points.
  EXPECT_EQ(reader->getPointCount(0).value(), 7002);
  Lines levels = {"  " + std::to_string(reader->getLevelCount()) + " levels"};
  for (int level = 0; level < reader->getLevelCount(); ++level) {
    // Level 0 has no finer level to compare with; each later one must hold strictly fewer points
    // than the one before.
    if (level > 0) {
      EXPECT_LT(reader->getPointCount(level).value(), reader->getPointCount(level - 1).value());
    }
    levels.push_back("  level " + std::to_string(level) + ": " +
                     std::to_string(reader->getPointCount(level).value()) + " points");
  }
  // The host prints the same levels after the file's name.
  const Lines out = LinesOf(run.out);
  ASSERT_GE(out.size(), levels.size() + 1);
  // With 3 levels, `levels` holds 4 lines (the count and one for each level), so the last 5 lines
  // of the output are compared, the file's path first.
  EXPECT_EQ(Lines(out.end() - static_cast<long>(levels.size()) - 1, out.end()),
            [&] {
              Lines expected = {Path("out/all.tzv")};
              expected.insert(expected.end(), levels.begin(), levels.end());
              return expected;
            }());
  // The file spans the three scans: from a's first point to c's box.
  const halvorn_spatial_geom::Bounds* bounds = reader->getBounds();  // the file's
  ASSERT_TRUE(bounds->isValid());
  // Only x has its minimum from a.rmz, whose first point is (-5, 2, 3); the zeros come from the
  // other scans. The maxima are the box's 20, 8 and 7, beyond the 4, 5 and 6 that a.rmz reaches.
  EXPECT_NEAR(bounds->getMinX(), -5, 0.01);
  EXPECT_NEAR(bounds->getMinY(), 0, 0.01);
  EXPECT_NEAR(bounds->getMinZ(), 0, 0.01);
  EXPECT_NEAR(bounds->getMaxX(), 20, 0.01);
  EXPECT_NEAR(bounds->getMaxY(), 8, 0.01);
  EXPECT_NEAR(bounds->getMaxZ(), 7, 0.01);
  // Colour and intensity, which the scans carry and the batch includes, are in the file.
  std::unique_ptr<halvorn_system_runtime::AList<halvorn_pointcloud_model::PointAttribute*>> attributes(
      reader->getAttributes());
  // An assertion, because the two get calls below need both entries; their order, colour first, is
  // checked as well.
  ASSERT_EQ(attributes->size(), 2);
  EXPECT_EQ(attributes->get(0)->getName(), u"Color");
  EXPECT_EQ(attributes->get(1)->getName(), u"Intensity");
}

}  // namespace
