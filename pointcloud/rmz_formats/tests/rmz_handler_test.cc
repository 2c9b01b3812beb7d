// The RMZ reader: batches of scans of the stand-in SDK converted through a copy of the writer
// library into a test exporter plug-in, whose log shows what reached the exporter.
#include <kovrane/rmz_formats/rmz_handler.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include <kovrane/rmz_formats/conversion.h>
#include "rmz_formats_testing/recording_feedback.h"
#include "rmz_scans_testing/scan_files.h"
#include "rmz_scans_testing/scan_folder.h"
#include "rmz_scans_testing/zelkor_sdk.h"
#include "test_support/temp_folder.h"
#include "writer_scenario.h"

namespace {

using rmz_formats_testing::RecordingFeedback;
using rmz_scans_testing::Point;
using rmz_scans_testing::ZelkorSdk;
using zt_formats::ImportBatch;
using Lines = std::vector<std::string>;

std::string U8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// Scans in a temporary folder, the stand-in SDK loaded, a copy of the writer library over one
// test plug-in, and a batch reporting to a recording feedback.
class RmzReaderTest : public ::testing::Test {
 protected:
  // The recording plug-in (extension "kmx", `passes` passes), or QuietExporter (extension "zfa")
  // when `quiet`; then Initialize.
  void Start(int passes = 1, const std::string& script = "", bool quiet = false) {
    // The quiet plug-in is not added under kPlugin, so tests that ask for it check SDK calls and
    // feedback instead of calling Exporter or ExporterOf.
    if (quiet) {
      scenario_.AddPlugin(writer_scenario::TestExporter("QuietExporter.dll"), "Quiet.dll");
    } else {
      scenario_.AddPlugin(writer_scenario::TestExporter("RecordingExporter.dll"), kPlugin);
      // The pass count is the script's first line. Further lines given by a test follow it, such
      // as "answer addCloud 7 no cloud", and carry their own line end.
      scenario_.WriteScript(kPlugin, "passes " + std::to_string(passes) + "\n" + script);
    }
    scenario_.Load();
    ASSERT_EQ(zt_formats::Initialize(), zt_formats::ResultSuccess);
    // The batch is given the address of feedback_, which has to stay alive for as long as
    // conversions run.
    batch_.setFeedbackObject(&feedback_);
    batch_.setOutputFilename(folder_.Windows(quiet ? "out/all.zfa" : "out/all.kmx").c_str());
    folder_.AddFolder("out");
    sdk_.ClearCalls();
  }

  // Writes the scan file but leaves the batch alone, for a test that adds the path in its own way.
  // AddScan builds on it and also lists the file in the batch.
  std::u16string Scan(const std::string& name, const rmz_scan::Scan& scan) {
    folder_.AddFolder("scans");
    const std::u16string path = folder_.Windows("scans/" + name);
    // An EXPECT, because the fatal ASSERT macros can only be used in functions that return void.
    // The path is returned even when writing fails.
    EXPECT_TRUE(rmz_scans_testing::WriteScanFile(path, scan));
    return path;
  }
  std::u16string AddScan(const std::string& name, const rmz_scan::Scan& scan) {
    const std::u16string path = Scan(name, scan);
    batch_.addImportFile(path.c_str());
    return path;
  }

  // What reached the exporter, without its getters.
  Lines Exporter() const {
    Lines lines;
    for (const std::string& line : scenario_.Log(kPlugin)) {
      // rfind with start 0 can match only at the beginning of the line, so it is a prefix test: a
      // line like "getX ..." goes, while one with "get" further on stays. "GetModule" is compared
      // as a complete line.
      if (line.rfind("get", 0) != 0 && line != "GetModule") lines.push_back(line);
    }
    return lines;
  }
  // Lines of one operation, in call order. The log keeps growing over several conversions in one
  // test, so loops look at back() or count over all runs.
  Lines ExporterOf(const std::string& operation) const {
    return scenario_.LogOf(kPlugin, operation);
  }

  std::string Scans() const { return folder_.Utf8("scans"); }
  std::string Quoted(const std::u16string& text) const { return "\"" + U8(text) + "\""; }

  static constexpr const char* kPlugin = "Recording.dll";
  // Members are destroyed in reverse order of declaration: the batch goes first, before the
  // feedback it points to, and the folder goes last, after the SDK and the scenario that may still
  // use files in it.
  rmz_scans_testing::ScanFolder folder_;
  ZelkorSdk sdk_;
  writer_scenario::Scenario scenario_;
  RecordingFeedback feedback_;
  ImportBatch batch_{u"app"};
};

TEST_F(RmzReaderTest, EveryPointOfEveryScanReachesTheExporter) {
  Start();
  // The scan has flags 19, so its attributes arrive: the point made with 10, -7 and 3 reaches
  // addPoint as colour [10,11,12], intensity -7 and class 3. The arguments of addPoint are
  // position, colour, intensity, normal (null here) and class.
  const std::u16string a = AddScan(
      "a.rmz", rmz_scan::StoredScan(
                   19, {Point(0.5, -1.25, 3, 10, -7, 3), Point(1e6, 2, -0.125, 250, 2047, 31)}));
  // This scan has flags 0, so the 1, 1, 1 given to the point are not passed on: its colour,
  // intensity and class reach the exporter as 0, and its cloud flags are 0 too.
  const std::u16string b = AddScan("b.rmz", rmz_scan::StoredScan(0, {Point(7, 8, 9, 1, 1, 1)}));
  ASSERT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);

  // The end of both addCloud lines. The cloud is named after the folder of the scan, not its file,
  // so a.rmz and b.rmz give the same name.
  const std::string cloud = "\"" + Scans() + "\" null 0 0";
  EXPECT_EQ(Exporter(), (Lines{
                            "setMetaTag \"Audit.CreatorApp\" \"app\" -> 1",
                            "spatialFiltering -1 1 -> 1",
                            "setCompressionTolerance 0.001 -> 1",
                            "setPass 1 -> true",
                            "startStream \"" + folder_.Utf8("out/all.kmx") + "\" -> 1",
                            "addGroup 0 \"Group\" -> 1",
                            "setMetaTag \"Audit.ScanPaths\" " + Quoted(a) + " -> 1",
                            "addCloud 12 " + cloud + " -> 1",
                            "addPoint [0.5,-1.25,3] [10,11,12] -7 null 3 -> 1",
                            "addPoint [1e+06,2,-0.125] [250,251,252] 2047 null 31 -> 1",
                            "setMetaTag \"Audit.OriginalNumScans\" \"0\" -> 1",
                            "setMetaTag \"Audit.ScanPaths\" " + Quoted(b) + " -> 1",
                            "addCloud 0 " + cloud + " -> 1",
                            "addPoint [7,8,9] [0,0,0] 0 null 0 -> 1",
                            "setMetaTag \"Audit.OriginalNumScans\" \"0\" -> 1",
                            "endStream -> 1",
                            "buildRMZFile -> 1",
                        }));
  // Each scan is opened, queried in blocks and closed again.
  EXPECT_EQ(sdk_.Calls(), (Lines{
                              "ztIsOpen " + Quoted(a) + " -> 0",
                              "ztOpenRMZ " + Quoted(a) + " -> 1",
                              "ztSceneInfo 1 buf buf buf buf buf buf -> 1",
                              "ztCreateVisPointsQuery -> 2",
                              "ztSetQueryScope 2 1 -> 1",
                              "ztSetQueryDensity 2 1 1 -> 1",
                              "ztSetQueryRGBMode 2 4 -> 1",
                              "ztGetQueryPointsd 2 500000 buf buf buf null buf -> 2",
                              "ztGetQueryPointsd 2 500000 buf buf buf null buf -> 0",
                              "ztDeleteQuery 2 -> 1",
                              "ztRemoveScene 1 -> 1",
                              "ztIsOpen " + Quoted(b) + " -> 0",
                              "ztOpenRMZ " + Quoted(b) + " -> 3",
                              "ztSceneInfo 3 buf buf buf buf buf buf -> 1",
                              "ztCreateVisPointsQuery -> 4",
                              "ztSetQueryScope 4 3 -> 1",
                              "ztSetQueryDensity 4 1 1 -> 1",
                              "ztSetQueryRGBMode 4 4 -> 1",
                              "ztGetQueryPointsd 4 500000 buf buf buf null buf -> 1",
                              "ztGetQueryPointsd 4 500000 buf buf buf null buf -> 0",
                              "ztDeleteQuery 4 -> 1",
                              "ztRemoveScene 3 -> 1",
                          }));
  // Scenes and queries take their handles from one counter (1, 2, 3, 4 above). Both counts must be
  // back at 0, or the reader has left something open in the SDK.
  EXPECT_EQ(sdk_.NumScenes(), 0);
  EXPECT_EQ(sdk_.NumQueries(), 0);
  // The numbers are total percent, percent of this scan, scan index and phase, where 2 is the
  // read. With two points, the scan stays below the feedback count, so its opening report is the
  // only one.
  EXPECT_EQ(feedback_.Lines("progress " + U8(a)), (Lines{"progress " + U8(a) + " 0 0 0 2"}));
  // Reading makes up 70 of the total 100 percent and is shared between the scans, so the second of
  // two starts at 70 x 1 / 2 = 35.
  EXPECT_EQ(feedback_.Lines("progress " + U8(b)), (Lines{"progress " + U8(b) + " 35 0 1 2"}));
  EXPECT_TRUE(feedback_.Lines("error").empty());
}

TEST_F(RmzReaderTest, EveryPassReadsTheScanAgain) {
  Start(2);
  // Two points, the first at (1,2,3) and the next one step of (1,0,0) further, at (2,2,3).
  AddScan("a.rmz", rmz_scan::LineScan(3, 2, rmz_scan::LineRule{{1, 2, 3}, {1, 0, 0}}));
  ASSERT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  // The exporter gets the same points in the same order in both passes. Intensities start at -2048
  // and rise by one per point.
  EXPECT_EQ(ExporterOf("addPoint"), (Lines{"addPoint [1,2,3] [0,0,0] -2048 null 0 -> 1",
                                           "addPoint [2,2,3] [1,0,0] -2047 null 0 -> 1",
                                           "addPoint [1,2,3] [0,0,0] -2048 null 0 -> 1",
                                           "addPoint [2,2,3] [1,0,0] -2047 null 0 -> 1"}));
  // One open per pass: the scene is closed at the end of a pass and opened again, not kept for the
  // next.
  EXPECT_EQ(sdk_.CallsOf({"ztOpenRMZ"}).size(), 2u);
  EXPECT_EQ(sdk_.NumScenes(), 0);
}

TEST_F(RmzReaderTest, CloudFlagsAreTheIncludedAttributesTheScanHas) {
  Start();
  struct Case {
    uint8_t scanFlags;
    bool intensity, rgb, classification;
    const char* cloudFlags;
  };
  // An attribute counts only if the batch includes it and the scan has it. Scan flag 1 (intensity)
  // gives cloud flag 8, 2 (RGB) gives 4 and 16 (classification) gives 32. Scan flags 18 = 2 + 16
  // with everything included give 4 + 32 = 36, without the 8.
  const Case cases[] = {
      {19, true, true, false, "12"},  // the batch's defaults
      {19, true, true, true, "44"},   {19, false, false, false, "0"},
      {1, true, true, true, "8"},  // RGB included, but the scan has none
      {18, true, true, true, "36"},   {2, false, true, false, "4"},
      {16, false, false, true, "32"},
  };
  for (const Case& c : cases) {
    // The batch is reused, so the scan of the previous case has to go first, or it would be
    // converted again along with the new one.
    batch_.removeImportFiles();
    AddScan("a.rmz", rmz_scan::LineScan(c.scanFlags, 1, rmz_scan::LineRule{}));
    batch_.includeIntensity(c.intensity);
    batch_.includeRGB(c.rgb);
    batch_.includeClassification(c.classification);
    ASSERT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
    // The log still holds the clouds of earlier cases; the last line belongs to this one.
    const Lines clouds = ExporterOf("addCloud");
    ASSERT_FALSE(clouds.empty());
    // "addCloud " takes positions 0 to 8, so searching from 9 finds the space after the flags.
    // What is compared is "addCloud 12", without the name, which depends on the temporary folder.
    EXPECT_EQ(clouds.back().substr(0, clouds.back().find(' ', 9)),
              "addCloud " + std::string(c.cloudFlags))
        << int{c.scanFlags};
  }
}

TEST_F(RmzReaderTest, CloudIsNamedAfterTheScanFolderUnlessItIsLong) {
  Start();
  // The limit applies to the full folder path, so the part already used up by the temporary folder
  // is measured first. It must be at most 127 characters, as the subtractions below are unsigned
  // and would wrap.
  const size_t base = folder_.Windows("scans/").size();  // the folder and its "\"
  const std::string fits(127 - base, 'f');               // folder of 127 characters
  const std::string tooLong(128 - base, 'g');            // folder of 128 characters
  // A path of more than 260 characters is taken whole.
  const std::string deep = std::string(200, 'd') + "/" + std::string(100, 'e');
  struct Case {
    std::string folder;
    std::string cloud;
  };
  // 127 characters is the longest folder that still serves as the cloud's name; with one more, the
  // name becomes "Cloud1". The deep folder exceeds both limits, and its scan must still be found
  // and read.
  const Case cases[] = {
      {fits, folder_.Utf8("scans/" + fits)},
      {tooLong, "Cloud1"},
      {deep, "Cloud1"},
  };
  for (const Case& c : cases) {
    batch_.removeImportFiles();
    folder_.AddFolder("scans/" + c.folder);
    AddScan(c.folder + "/a.rmz", rmz_scan::LineScan(19, 1, rmz_scan::LineRule{}));
    ASSERT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess) << c.folder;
    EXPECT_EQ(ExporterOf("addCloud").back(), "addCloud 12 \"" + c.cloud + "\" null 0 0 -> 1");
  }
  // One point from each of the three conversions, so the long paths were read and not merely
  // named.
  EXPECT_EQ(ExporterOf("addPoint").size(), 3u);
}

// Rejects every other point, and changes what it lets through.
bool EveryOtherPoint(double xyz[3], uint8_t rgb[3], int16_t& intensity, float* normal,
                     uint8_t& classification) {
  // The count lasts as long as the process and is not reset. The first call sees 0 and passes, the
  // second sees 1 and is rejected, and so on. A call with a normal is rejected by the left operand
  // alone and is not counted.
  static int calls = 0;
  if (normal != nullptr || calls++ % 2 == 1) return false;
  // The values are changed in place, through the pointers and references, and the exporter gets
  // them as they are left here.
  xyz[2] += 100;
  rgb[0] = 99;
  // Negating promotes to int, so the result is cast back. The sign of the stored value shows that
  // the change got through: 7 arrives as -7.
  intensity = static_cast<int16_t>(-intensity);
  classification = 5;
  return true;
}

TEST_F(RmzReaderTest, FilterRejectsPointsAndItsChangesReachTheExporter) {
  Start();
  AddScan("a.rmz", rmz_scan::StoredScan(19, {Point(1, 2, 3, 10, 7, 1), Point(4, 5, 6, 20, 8, 2),
                                             Point(7, 8, 9, 30, 9, 3), Point(0, 0, 0, 40, 10, 4)}));
  batch_.setPointsFilterCallback(&EveryOtherPoint);
  ASSERT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  Lines points;
  for (const std::string& line : Exporter()) {
    // Keeps addPoint and addNullPoint together in call order, which ExporterOf cannot do, as it
    // returns one operation at a time.
    if (line.rfind("add", 0) == 0 && line.rfind("addGroup", 0) != 0 &&
        line.rfind("addCloud", 0) != 0) {
      points.push_back(line);
    }
  }
  // A rejected point is not left out but sent as a null point, so the exporter is still called
  // four times for four points. The first point shows the changes: z 3 + 100 = 103, red 10 to 99,
  // intensity 7 to -7, class 1 to 5.
  EXPECT_EQ(points, (Lines{"addPoint [1,2,103] [99,11,12] -7 null 5 -> 1", "addNullPoint -> 1",
                           "addPoint [7,8,109] [99,31,32] -9 null 5 -> 1", "addNullPoint -> 1"}));
  // The filter was set on the batch. The handler is a single shared instance and must not hold on
  // to it after the conversion, or it would apply to the next batch.
  EXPECT_EQ(zt_formats::RMZHandler::Instance().getPointsFilterCallback(), nullptr);
}

TEST_F(RmzReaderTest, SceneTheSdkHasOpenIsReadWithoutOpeningOrRemovingIt) {
  Start();
  const std::u16string a = AddScan("a.rmz", rmz_scan::LineScan(19, 3, rmz_scan::LineRule{}));
  // The test opens the scene itself, straight through the SDK's entry point, and so owns it: the
  // reader may use it but must leave it open.
  const ztHandle scene = ZT_ENTRY(sdk_, ztOpenRMZ)(a.c_str());
  // Removes the test's own ztOpenRMZ, which would otherwise look like an open made by the reader.
  sdk_.ClearCalls();
  ASSERT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  EXPECT_EQ(ExporterOf("addPoint").size(), 3u);
  // ztIsOpen answers with the handle of the open scene instead of 0, and the reader takes that
  // handle over. The query is its own, so that is still deleted.
  EXPECT_EQ(
      sdk_.CallsOf({"ztIsOpen", "ztOpenRMZ", "ztRemoveScene", "ztDeleteQuery"}),
      (Lines{"ztIsOpen " + Quoted(a) + " -> " + std::to_string(scene), "ztDeleteQuery 2 -> 1"}));
  // The one scene left is the one opened above.
  EXPECT_EQ(sdk_.NumScenes(), 1);
  EXPECT_EQ(sdk_.NumQueries(), 0);
}

TEST_F(RmzReaderTest, LargeScanIsReadInBlocksWithProgressEveryFeedbackCount) {
  Start(1, "", /*quiet=*/true);
  const std::u16string a =
      AddScan("big.rmz", rmz_scan::LineScan(19, 1200000, rmz_scan::LineRule{}));
  ASSERT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  // 1200000 points come as two full blocks of 500000 and a rest of 200000. A short block does not
  // end the read; the block that returns 0 does.
  EXPECT_EQ(sdk_.CallsOf({"ztGetQueryPointsd"}),
            (Lines{"ztGetQueryPointsd 2 500000 buf buf buf null buf -> 500000",
                   "ztGetQueryPointsd 2 500000 buf buf buf null buf -> 500000",
                   "ztGetQueryPointsd 2 500000 buf buf buf null buf -> 200000",
                   "ztGetQueryPointsd 2 500000 buf buf buf null buf -> 0"}));
  // The initial 0, then one report every 50000 points: count x 100 / 1200000, cut.
  Lines expected = {"progress " + U8(a) + " 0 0 0 2"};
  for (int count = 50000; count <= 1200000; count += 50000) {
    // Same as count x 100 / 1200000. Both divisions are integer divisions and cut separately:
    // 50000 points give 4 percent of the scan, and 70 x 4 / 100 = 2 percent of the total.
    const int percent = count / 12000;
    expected.push_back("progress " + U8(a) + " " + std::to_string(70 * percent / 100) + " " +
                       std::to_string(percent) + " 0 2");
  }
  EXPECT_EQ(feedback_.Lines("progress " + U8(a)), expected);
  // The opening report and 1200000 / 50000 = 24 more. The count does not start again at a new
  // block, or the reports would not fall on multiples of 50000 throughout.
  EXPECT_EQ(expected.size(), 25u);
  EXPECT_EQ(expected.back(), "progress " + U8(a) + " 70 100 0 2");
}

// Counts the points it sees and lets them all through.
int g_filtered = 0;
bool CountPoint(double*, uint8_t*, int16_t&, float*, uint8_t&) {
  ++g_filtered;
  return true;
}

TEST_F(RmzReaderTest, CancelFinishesTheBlockThenStopsAndCleansUp) {
  Start(1, "", /*quiet=*/true);
  const std::u16string a = AddScan("a.rmz", rmz_scan::LineScan(19, 1200000, rmz_scan::LineRule{}));
  AddScan("b.rmz", rmz_scan::LineScan(19, 10, rmz_scan::LineRule{}));
  batch_.setPointsFilterCallback(&CountPoint);
  // Cancels from the opening report, where the total is still 0, before any point has been
  // fetched. The next report would already give 2.
  feedback_.onProgress = [](ImportBatch* batch) {
    if (batch->_getTotalProgressPercentage() == 0) zt_formats::CancelBatchToRMZ(batch);
  };
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultCancelled);
  // The counter starts at 0 and no other test uses this filter, so the number is exact: one full
  // block is filtered although the cancel was asked for before it.
  EXPECT_EQ(g_filtered, 500000);
  // No second block is fetched, b.rmz is not opened, and the query is deleted before the scene it
  // belongs to is removed.
  EXPECT_EQ(sdk_.CallsOf({"ztGetQueryPointsd", "ztDeleteQuery", "ztRemoveScene", "ztOpenRMZ"}),
            (Lines{"ztOpenRMZ " + Quoted(a) + " -> 1",
                   "ztGetQueryPointsd 2 500000 buf buf buf null buf -> 500000",
                   "ztDeleteQuery 2 -> 1", "ztRemoveScene 1 -> 1"}));
  EXPECT_EQ(feedback_.Lines("error"), (Lines{"error " + U8(a) + " 12 0 2"}));
}

TEST_F(RmzReaderTest, SceneReportingNoPointsGivesNoProgressButEveryPoint) {
  Start();
  const std::u16string a = AddScan("a.rmz", rmz_scan::LineScan(19, 5, rmz_scan::LineRule{}));
  // With a report due every 2 points, five points would pass the mark twice. Missing progress
  // therefore comes from the scene's reported count, not from a scan that is too short.
  batch_._setFeedbackCount(2);
  ASSERT_TRUE(sdk_.SetFault("zero-points"));
  ASSERT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  // The reader goes on until a block comes back empty and does not rely on the number of points
  // the scene reports.
  EXPECT_EQ(ExporterOf("addPoint").size(), 5u);
  // Without a total there is no percentage to work out, so nothing follows the opening report.
  EXPECT_EQ(feedback_.Lines("progress " + U8(a)), (Lines{"progress " + U8(a) + " 0 0 0 2"}));

  // A cancel is still seen every feedback count points.
  feedback_.lines.clear();
  // The opening report is still made for a scene of zero points, so the cancel can be asked for
  // there.
  feedback_.onProgress = [](ImportBatch* batch) { zt_formats::CancelBatchToRMZ(batch); };
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultCancelled);
  EXPECT_EQ(feedback_.Lines("error"), (Lines{"error " + U8(a) + " 12 0 2"}));
}

TEST_F(RmzReaderTest, ScanThatCannotBeOpenedIsReported) {
  Start();
  const std::u16string missing = folder_.Windows("scans/missing.rmz");
  folder_.AddFile("scans/text.rmz", "not a scan");
  const std::u16string text = folder_.Windows("scans/text.rmz");
  for (const std::u16string& scan : {missing, text}) {
    feedback_.lines.clear();
    batch_.removeImportFiles();
    batch_.addImportFile(scan.c_str());
    EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultReadFailed);
    // Two reports for one failure: 11 from opening the scan, then 6 for the read that failed as a
    // result. A file that is missing and one that is no scan are reported alike.
    EXPECT_EQ(feedback_.Lines("error"),
              (Lines{"error " + U8(scan) + " 11 0 2", "error " + U8(scan) + " 6 0 2"}));
  }
  // The failure comes before a query is created or a cloud is added, so neither the SDK nor the
  // exporter is left with something half done.
  EXPECT_TRUE(sdk_.CallsOf({"ztCreateVisPointsQuery"}).empty());
  EXPECT_TRUE(ExporterOf("addCloud").empty());
}

TEST_F(RmzReaderTest, RefusedCloudEndsTheReadWithoutItsOwnReport) {
  // The script line makes the exporter answer addCloud with 7 instead of 1.
  Start(1, "answer addCloud 7 no cloud\n");
  const std::u16string a = AddScan("a.rmz", rmz_scan::LineScan(19, 3, rmz_scan::LineRule{}));
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultReadFailed);
  // Just the general 6 for the failed read; unlike a scan that cannot be opened, the refusal adds
  // no report of its own before it.
  EXPECT_EQ(feedback_.Lines("error"), (Lines{"error " + U8(a) + " 6 0 2"}));
  EXPECT_TRUE(ExporterOf("addPoint").empty());
  EXPECT_TRUE(sdk_.CallsOf({"ztGetQueryPointsd"}).empty());
  // The scan was open when the exporter refused, so this early exit has to close it too.
  EXPECT_EQ(sdk_.NumScenes(), 0);
  EXPECT_EQ(sdk_.NumQueries(), 0);
}

TEST_F(RmzReaderTest, BatchModeOneWritesEachScansOwnOutput) {
  Start();
  batch_.setBatchMode(zt_formats::BatchModePerScanByReader);
  // Replaces the name set by Start. The "*" becomes the scan's name, an underscore and its index
  // in the batch: "site b.rmz", the second scan, gives "site b_1.kmx".
  batch_.setOutputFilename(folder_.Windows("out/*.kmx").c_str());
  batch_.useAutoCompressTolerance(true);
  batch_.setNormalizeIntensities(true);
  const std::u16string a = AddScan("a.rmz", rmz_scan::LineScan(0, 1, rmz_scan::LineRule{}));
  const std::u16string b = AddScan("site b.rmz", rmz_scan::LineScan(0, 1, rmz_scan::LineRule{}));
  ASSERT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  const std::string cloud = "addCloud 0 \"" + Scans() + "\" null 0 0 -> 1";
  const std::string point = "addPoint [0,0,0] [0,0,0] 0 null 0 -> 1";
  // The first three calls are made once for the batch. After that, each scan goes through its own
  // stream, from setPass to buildRMZFile. The scan's path is set before its stream starts and the
  // number of scans after its file is built, whereas in a combined file both fall inside the
  // stream.
  EXPECT_EQ(Exporter(), (Lines{
                            "setMetaTag \"Audit.CreatorApp\" \"app\" -> 1",
                            "spatialFiltering -1 1 -> 1",
                            "setCompressionTolerance 0.001 -> 1",
                            "setMetaTag \"Audit.ScanPaths\" " + Quoted(a) + " -> 1",
                            "setPass 1 -> true",
                            "startStream \"" + folder_.Utf8("out/a_0.kmx") + "\" -> 1",
                            "setCompressionTolerance 0.0025 -> 1",
                            "addGroup 4 \"a\" -> 1",
                            cloud,
                            point,
                            "endStream -> 1",
                            "buildRMZFile -> 1",
                            "setMetaTag \"Audit.OriginalNumScans\" \"0\" -> 1",
                            "setMetaTag \"Audit.ScanPaths\" " + Quoted(b) + " -> 1",
                            "setPass 1 -> true",
                            "startStream \"" + folder_.Utf8("out/site b_1.kmx") + "\" -> 1",
                            "setCompressionTolerance 0.0025 -> 1",
                            "addGroup 4 \"site b\" -> 1",
                            cloud,
                            point,
                            "endStream -> 1",
                            "buildRMZFile -> 1",
                            "setMetaTag \"Audit.OriginalNumScans\" \"0\" -> 1",
                        }));
  ASSERT_EQ(batch_.numExportedFiles(), 2);
  // Exported files are counted from 0 in the order of the scans, so index 1 is the file of "site
  // b.rmz".
  EXPECT_EQ(U8(batch_.getExportedFilenameW(1)), folder_.Utf8("out/site b_1.kmx"));
}

TEST_F(RmzReaderTest, SingleScanBatchIsNoProjectAndConverts) {
  Start();
  // Scan is used instead of AddScan, which would list the file a second time without the code. The
  // temporary string holding the path lives until the call returns.
  batch_.addImportFileWithEPSGCode(
      Scan("a.rmz", rmz_scan::LineScan(19, 2, rmz_scan::LineRule{})).c_str(), 2056);
  ASSERT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  EXPECT_EQ(batch_.getImportFileEPSGCode(0), 2056);
  EXPECT_EQ(ExporterOf("setEPSGCode"), (Lines{"setEPSGCode 2056 -> true"}));
  EXPECT_EQ(ExporterOf("addPoint").size(), 2u);
}

TEST(RmzHandlerTest, TakesRmzInLowerOrUpperCaseOnly) {
  const zt_formats::RMZHandler& handler = zt_formats::RMZHandler::Instance();
  for (const char16_t* yes : {u"rmz", u"RMZ"}) EXPECT_TRUE(handler.canHandle(yes));
  // Mixed case is refused, and so are longer and shorter names and the empty one: the whole
  // extension has to match one of the two spellings.
  for (const char16_t* no : {u"Rmz", u"rmZ", u"rmzx", u"rm", u"", u"e57"}) {
    EXPECT_FALSE(handler.canHandle(no)) << U8(no);
  }
  // Null is a permitted argument and is answered with false.
  EXPECT_FALSE(handler.canHandle(nullptr));
  EXPECT_EQ(handler.formatID(), zt_formats::FormatIDRMZ);
  EXPECT_EQ(std::u16string(handler.getDescription()), u"RMZ importer");
  EXPECT_EQ(std::u16string(handler.getExtension()), u"rmz");
  ImportBatch batch(u"app");
  // An RMZ file is a scan and not a project that lists scans, so no batch can be made from one.
  EXPECT_FALSE(zt_formats::RMZHandler::Instance().createBatchFromProject(&batch, u"C:\\a.rmz"));
}

TEST(RmzHandlerTest, InitializeRegistersTheReader) {
  writer_scenario::Scenario scenario;
  scenario.Load();
  ASSERT_EQ(zt_formats::Initialize(), zt_formats::ResultSuccess);
  EXPECT_EQ(zt_formats::NumSupportedFormats(), 1);
  EXPECT_EQ(zt_formats::GetFormatID(0), zt_formats::FormatIDRMZ);
  // Three letters and the terminating zero.
  char extension[4];
  char description[1025];
  ASSERT_TRUE(zt_formats::FormatInfo(0, extension, description));
  EXPECT_STREQ(extension, "rmz");
  EXPECT_STREQ(description, "RMZ importer");
  // The handler found for the extension is the shared instance itself, so settings made through
  // either way of reaching it meet in the same object.
  EXPECT_EQ(zt_formats::FindFileTypeHandler(u"RMZ"), &zt_formats::RMZHandler::Instance());
}

// Loading and binding the SDK, each case in a process of its own (the binding is process-wide).
std::u16string Win(const char* hostPath) { return platform::FromHostPath(hostPath); }

TEST(LoadZelkorApiTest, MissingLibraryFailsAndALaterValidPathSucceeds) {
  EXPECT_EQ(zt_formats::LoadZelkorAPI(u"C:\\no\\such\\VextrelZelkorAPIR02.dll"),
            zt_formats::ResultFailure);
  EXPECT_FALSE(zt_formats::RMZHandler::Instance().apiBound());
  // A failed load leaves the handler unbound but not spoilt, so a later call may try again with
  // another path.
  EXPECT_EQ(zt_formats::LoadZelkorAPI(Win(ZELKOR_SDK).c_str()), zt_formats::ResultSuccess);
  EXPECT_TRUE(zt_formats::RMZHandler::Instance().apiBound());
  // Bound: nothing is loaded again, whatever the path.
  EXPECT_EQ(zt_formats::LoadZelkorAPI(u"C:\\no\\such.dll"), zt_formats::ResultSuccess);
}

TEST(LoadZelkorApiTest, FailedBindingUnloadsWhatItLoaded) {
  EXPECT_EQ(zt_formats::LoadZelkorAPI(Win(ZELKOR_SDK_INCOMPLETE).c_str()),
            zt_formats::ResultFailure);
  // The incomplete library can be loaded but not bound. It has to be unloaded again, because a
  // module already loaded under this name is used in place of the given path, and the valid load
  // below would then fail as well.
  EXPECT_EQ(platform::GetModuleHandle(u"VextrelZelkorAPIR02.dll"), nullptr);
  EXPECT_EQ(zt_formats::LoadZelkorAPI(Win(ZELKOR_SDK).c_str()), zt_formats::ResultSuccess);
  const platform::ModuleHandle loaded = platform::GetModuleHandle(u"VextrelZelkorAPIR02.dll");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(platform::GetModuleFileName(loaded), Win(ZELKOR_SDK));
}

TEST(LoadZelkorApiTest, LibraryLoadedAlreadyIsUsedAndNeverUnloaded) {
  // Loads the incomplete SDK before the reader looks for one.
  const ZelkorSdk incomplete(ZELKOR_SDK_INCOMPLETE);
  // The path is that of a complete SDK, yet the call fails: the loaded module of the same name is
  // taken first, and it cannot be bound.
  EXPECT_EQ(zt_formats::LoadZelkorAPI(Win(ZELKOR_SDK).c_str()), zt_formats::ResultFailure);
  // The reader unloads only what it loaded itself. This module belongs to the test, so the same
  // handle must still be valid after the failure.
  EXPECT_EQ(platform::GetModuleHandle(u"VextrelZelkorAPIR02.dll"), incomplete.module());
  EXPECT_EQ(platform::GetModuleFileName(incomplete.module()), Win(ZELKOR_SDK_INCOMPLETE));
}

TEST(LoadZelkorApiTest, WithoutAPathTheProgramFolderIsUsed) {
  EXPECT_EQ(zt_formats::LoadZelkorAPI(nullptr), zt_formats::ResultSuccess);
  std::u16string folder = platform::GetProgramFile();
  // Cuts the program's file name together with the backslash before it, which is put back when the
  // SDK's name is appended below.
  folder.resize(folder.rfind(u'\\'));
  EXPECT_EQ(platform::GetModuleFileName(platform::GetModuleHandle(u"VextrelZelkorAPIR02.dll")),
            folder + u"\\VextrelZelkorAPIR02.dll");
}

// Without a path the SDK is looked for in the program's folder; one that others could have put
// there is not loaded, with a line that names it and why. The test's own program plays such a
// program: a copy in a folder open to its group, beside a copy of the SDK.
TEST(LoadZelkorApiTest, AnSdkThatOthersCouldHavePutBesideTheProgramIsNotLoaded) {
  // The variable tells the two roles of this test apart. The child runs the same test, makes its
  // checks here and returns, so it does not start a child of its own.
  if (platform::GetEnv("RMZ_FORMATS_TEST_OPEN_PROGRAM")) {
    EXPECT_EQ(zt_formats::LoadZelkorAPI(nullptr), zt_formats::ResultFailure);
    EXPECT_EQ(platform::GetModuleHandle(u"VextrelZelkorAPIR02.dll"), nullptr);
    return;
  }
  test_support::TempFolder temp("rmz_program_");
  const std::filesystem::path open = temp.path() / "open";
  std::filesystem::create_directory(open);
  // Mode 775: the group's write permission is what makes the folder unacceptable, while others may
  // only read and enter it.
  std::filesystem::permissions(
      open, std::filesystem::perms::owner_all | std::filesystem::perms::group_all |
                std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  // On Linux this link leads to the running program. It is resolved first to get the real folder
  // and file name.
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  // A real copy and not a link, which would resolve back to the original folder, so that the
  // child's program folder is the open one.
  std::filesystem::copy_file(self, open / self.filename());
  std::filesystem::copy_file(ZELKOR_SDK, open / "VextrelZelkorAPIR02.dll");
  // The copy finds the libraries it was linked with where the test's program lies.
  const std::optional<std::string> libraryPath = platform::GetEnv("LD_LIBRARY_PATH");
  // The child inherits the environment of this process, so both variables are set here just for
  // the start and put back straight after it.
  platform::SetEnv("LD_LIBRARY_PATH", self.parent_path().string());
  platform::SetEnv("RMZ_FORMATS_TEST_OPEN_PROGRAM", "1");
  platform::ProcessOptions options;
  // The program first, then a filter that limits the child to this one test.
  options.arguments = {platform::FromHostPath((open / self.filename()).string()),
                       u"--gtest_filter=LoadZelkorApiTest."
                       u"AnSdkThatOthersCouldHavePutBesideTheProgramIsNotLoaded"};
  options.pipeStderr = true;
  std::unique_ptr<platform::Process> child;
  const platform::Status started = platform::Env::Default()->StartProcess(options, &child);
  // Undone before the start is checked, because a failed ASSERT leaves the test at once and would
  // keep the changed environment for the rest of the process.
  platform::UnsetEnv("RMZ_FORMATS_TEST_OPEN_PROGRAM");
  if (libraryPath) {
    platform::SetEnv("LD_LIBRARY_PATH", *libraryPath);
  } else {
    platform::UnsetEnv("LD_LIBRARY_PATH");
  }
  ASSERT_TRUE(started) << started.ToString();
  std::string told;
  char buffer[4096];
  size_t got = 0;
  // Read to the end before waiting for the exit: a child that fills the pipe blocks until somebody
  // reads it, and waiting first could then last forever.
  while (child->StderrPipe()->Read(buffer, sizeof buffer, &got).ok() && got > 0) {
    told.append(buffer, got);
  }
  ASSERT_EQ(child->Wait(-1), platform::WaitResult::kExited);
  // A failed check in the child makes its exit code nonzero, so this line carries the child's
  // results over. Its output is shown to tell which check it was.
  EXPECT_EQ(child->ExitCode(), 0) << told;
  // The warning names the SDK by its host path but the folder in its Windows form, which is why
  // the two are built differently here.
  EXPECT_NE(
      told.find("RMZFormatsR02: WARNING: the point-cloud SDK '" +
                (open / "VextrelZelkorAPIR02.dll").string() + "' is passed over: the folder " +
                platform::Utf16ToUtf8(platform::FromHostPath(open.string())) +
                " above it: its group or others may write to it"),
      std::string::npos)
      << told;
}

TEST(LoadZelkorApiTest, LoadsThroughThePlatformLibraryWhenItIsLoaded) {
  const platform::ModuleHandle plx =
      platform::LoadLibrary(Win(writer_scenario::PlxPlatformStandIn().string().c_str()));
  ASSERT_NE(plx, nullptr);
  const auto count =
      reinterpret_cast<int (*)()>(platform::GetProcAddress(plx, "PlxTestSecureLoadCount"));
  const auto last = reinterpret_cast<const char16_t* (*)()>(
      platform::GetProcAddress(plx, "PlxTestLastSecureLoad"));
  EXPECT_EQ(zt_formats::LoadZelkorAPI(Win(ZELKOR_SDK).c_str()), zt_formats::ResultSuccess);
  // Exactly one load went through the platform library, with the path as it was given.
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(std::u16string(last()), Win(ZELKOR_SDK));
}

// A read with nothing bound loads the SDK itself; one it cannot bind fails in the load phase.
TEST(LoadZelkorApiTest, ReadBindsTheSdkOrReportsTheLoadPhase) {
  rmz_scans_testing::ScanFolder folder;
  writer_scenario::Scenario scenario;
  scenario.AddPlugin(writer_scenario::TestExporter("QuietExporter.dll"), "Quiet.dll");
  scenario.Load();
  ASSERT_EQ(zt_formats::Initialize(), zt_formats::ResultSuccess);
  ASSERT_TRUE(rmz_scans_testing::WriteScanFile(folder.Windows("a.rmz"),
                                               rmz_scan::LineScan(19, 3, rmz_scan::LineRule{})));
  RecordingFeedback feedback;
  ImportBatch batch(u"app");
  batch.setFeedbackObject(&feedback);
  batch.setOutputFilename(folder.Windows("all.zfa").c_str());
  batch.addImportFile(folder.Windows("a.rmz").c_str());

  {
    // Already loaded, so the read picks this module up and fails to bind it.
    const ZelkorSdk incomplete(ZELKOR_SDK_INCOMPLETE);
    EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch), zt_formats::ResultReadFailed);
    // The failed binding is reported first, as 2 in phase 1, the loading of the SDK. The read that
    // cannot go on then adds its usual 6 in phase 2.
    EXPECT_EQ(feedback.Lines("error"), (Lines{"error " + folder.Utf8("a.rmz") + " 2 0 1",
                                              "error " + folder.Utf8("a.rmz") + " 6 0 2"}));
    // The module must be out of the process before the next conversion, which would otherwise find
    // it by name and fail again.
    platform::FreeLibrary(incomplete.module());
  }
  ASSERT_EQ(platform::GetModuleHandle(u"VextrelZelkorAPIR02.dll"), nullptr);
  feedback.lines.clear();
  // The same batch now converts without any call to LoadZelkorAPI: the earlier failure is not
  // remembered, and the read looks for the SDK anew.
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch), zt_formats::ResultSuccess);
  EXPECT_TRUE(feedback.Lines("error").empty());
  EXPECT_TRUE(zt_formats::RMZHandler::Instance().apiBound());
}

// A points filter that drops every point leaves the TZV exporter nothing to write: the batch
// fails in every mode, with the exporter's code reported, nothing listed and no file left; the
// cause on standard error says that every point came as a null point.
TEST_F(RmzReaderTest, AFilterThatDropsEveryPointFailsTheBatch) {
  // Start is not used here, since it adds only the test exporters. This test needs the real TZV
  // plug-in, and so repeats the setup steps in the same order.
  scenario_.AddPlugin(KOVRANE_TZV_PLUGIN, "PointCloudExporterKovraneTZVR02.dll");
  scenario_.Load();
  ASSERT_EQ(zt_formats::Initialize(), zt_formats::ResultSuccess);
  batch_.setFeedbackObject(&feedback_);
  folder_.AddFolder("out");
  const std::u16string a = AddScan("a.rmz", rmz_scan::LineScan(3, 100, rmz_scan::LineRule{}));
  const std::u16string b = AddScan("b.rmz", rmz_scan::LineScan(3, 100, rmz_scan::LineRule{}));
  batch_.setPointsFilterCallback(
      [](double*, uint8_t*, int16_t&, float*, uint8_t&) { return false; });
  const struct {
    zt_formats::BatchMode mode;
    const char* output;
    std::string report;
  } cases[] = {
      {zt_formats::BatchModeCombined, "out/all.tzv", "error " + U8(b) + " 2 1 3"},
      {zt_formats::BatchModePerScan, "out/*.tzv", "error " + U8(a) + " 2 0 2"},
      {zt_formats::BatchModePerScanByReader, "out/*.tzv", "error " + U8(a) + " 2 0 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    batch_.setBatchMode(c.mode);
    batch_.setOutputFilename(folder_.Windows(c.output).c_str());
    feedback_.lines.clear();
    // Capturing has to be ended by GetCapturedStderr in the same round, before the next case
    // starts it again.
    testing::internal::CaptureStderr();
    EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultFailure);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(feedback_.Lines("error"), (Lines{c.report}));
    EXPECT_EQ(batch_.numExportedFiles(), 0);
    EXPECT_NE(
        told.find(
            "PointCloudExporterKovraneTZV: pass 1 received no point (each was given as a null "
            "point, as a filter gives the points it drops): there is no cell size\n"),
        std::string::npos)
        << told;
    // The folder serves all three cases, so a partly written file from one of them would show up
    // here.
    EXPECT_TRUE(std::filesystem::is_empty(folder_.host() / "out"));
  }
}

}  // namespace
