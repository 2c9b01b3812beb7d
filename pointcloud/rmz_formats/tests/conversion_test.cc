/*
 * Drives whole conversions through ConvertBatchToRMZ with a stub in place of the writer library
 * and checks them from outside: the result code, the writer calls in order, the lines the feedback
 * recorded, the scans the handler read and the exported names. The ConversionTest fixture
 * registers the handler, binds the writer with Initialize and gives the batch its feedback and
 * output; a test then changes settings, adds scans and converts. The WriterBindingTest cases do
 * without the fixture, since the binding itself is their subject. Output paths are shown as if
 * under C:\out, so that expected lines can be fixed text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include <kovrane/rmz_formats/conversion.h>
#include "rmz_formats_testing/output_folder.h"
#include "rmz_formats_testing/recording_feedback.h"
#include "rmz_formats_testing/stub_writer.h"
#include "rmz_formats_testing/test_handler.h"
#include "test_support/files.h"
#include "test_support/temp_folder.h"
#include "test_support/text.h"

namespace {

using rmz_formats_testing::OutputFolder;
using rmz_formats_testing::RecordingFeedback;
using rmz_formats_testing::StubWriter;
using rmz_formats_testing::TestHandler;
using zt_formats::ImportBatch;
using Lines = std::vector<std::string>;

using test_support::U8;

Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A writer stand-in with a two-pass "tzv" exporter, bound by Initialize, and an "rmz" handler.
class ConversionTest : public ::testing::Test {
 protected:
  // Initialize hands the writer a progress callback, which the stub logs as
  // ztioSetProgressCallbackW. ClearLog has to follow it, or that call would stand in front of each
  // sequence the tests compare.
  void SetUp() override {
    zt_formats::RegisterFileTypeHandler(&rmz_);
    ASSERT_EQ(zt_formats::Initialize(), zt_formats::ResultSuccess);
    stub_.ClearLog();
    feedback_.ShowFolderAs(platform::Utf16ToUtf8(out_.win()), "C:\\out");
    batch_.setFeedbackObject(&feedback_);
    SetOutput(u"C:\\out\\all.tzv");
  }
  // A failed ASSERT_TRUE leaves just this helper; the calling test runs on.
  void SetOutput(std::u16string_view name) {
    ASSERT_TRUE(batch_.setOutputFilename(out_.Out(name).c_str()));
  }
  void AddScans(std::initializer_list<const char16_t*> names) {
    for (const char16_t* name : names) batch_.addImportFile(name);
  }
  // The writer calls in order, without the getters and the points, which would swamp the sequence.
  // The names given to CallsWithout can be beginnings: ztioGet also leaves out
  // ztioGetNumExporterPasses.
  Lines Calls() const {
    Lines calls;
    for (const std::string& call :
         stub_.CallsWithout({"ztioGet", "ztioAddPoint", "ztioAddNullPoint"})) {
      calls.push_back(out_.Shown(call));
    }
    return calls;
  }
  // Reads the list from the batch, so it shows what the conversion registered as made and not what
  // lies on disk.
  Lines Exported() const {
    Lines names;
    for (int i = 0; i < batch_.numExportedFiles(); ++i) {
      names.push_back(out_.Shown(U8(batch_.getExportedFilenameW(i))));
    }
    return names;
  }

  // Members are destroyed in reverse order: batch_ goes first, while the feedback whose address it
  // was given still exists. Keep batch_ after feedback_.
  OutputFolder out_;
  StubWriter stub_;
  TestHandler rmz_{u"rmz", zt_formats::FormatIDRMZ, u"RMZ test importer"};
  RecordingFeedback feedback_;
  ImportBatch batch_{u"app"};
};

// Sent once per conversion, ahead of the first ztioSetPass, with the batch's default settings: -1
// for spatial filtering and 0.001 for the tolerance. A test that changes either one spells the
// calls out instead.
const Lines kPreamble = {
    "ztioSetExporterByExtension(tzv)",
    "ztioSetMetaTagW(Audit.CreatorApp,app)",
    "ztioSpatialFiltering(-1,1)",
    "ztioSetCompressionTolerance(0.001)",
};

// The calls for one scan inside an open stream. Per-scan mode makes the same three, so its test
// uses this too; reader mode places the two tags differently.
Lines CombinedScan(const std::string& scan) {
  return {"ztioSetMetaTagW(Audit.ScanPaths," + scan + ")", "ztioAddCloudW(4," + scan + ")",
          "ztioSetMetaTagW(Audit.OriginalNumScans,0)"};
}

// The scans are added as b, a and have to come out as a, b, because the conversion sorts them by
// path. Each pass is one stream that holds both scans, and the single build follows the last pass.
TEST_F(ConversionTest, CombinedModeRunsEveryPassOverAllScans) {
  AddScans({u"C:\\scans\\b.rmz", u"C:\\scans\\a.rmz"});
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  Lines pass1 =
      Concat({{"ztioSetPass(1)", "ztioStartStreamW(C:\\out\\all.tzv)", "ztioAddGroupW(0,Group)"},
              CombinedScan("C:\\scans\\a.rmz"),
              CombinedScan("C:\\scans\\b.rmz"),
              {"ztioEndStream()"}});
  // The second pass must repeat the first call for call, with nothing but its number changed.
  Lines pass2 = pass1;
  pass2[0] = "ztioSetPass(2)";
  EXPECT_EQ(Calls(), Concat({kPreamble, pass1, pass2, {"ztioBuildRMZFile()"}}));
  EXPECT_EQ(Exported(), (Lines{"C:\\out\\all.tzv"}));
  EXPECT_TRUE(feedback_.Lines("error").empty());
  // The handler outlives the conversion, so no points filter may stay set on it.
  EXPECT_EQ(rmz_.getPointsFilterCallback(), nullptr);
}

// The nesting is the reverse of combined mode: both passes of a and its build, then the same for
// b. The * of the output name becomes the scan's base name, so a.rmz gives a.tzv. The preamble is
// still sent once, not once per output.
TEST_F(ConversionTest, PerScanModeRunsEveryPassOfEachScanThenBuilds) {
  batch_.setBatchMode(zt_formats::BatchModePerScan);
  SetOutput(u"C:\\out\\*.tzv");
  AddScans({u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz"});
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  auto scan = [](const std::string& name) {
    Lines calls;
    for (int pass = 1; pass <= 2; ++pass) {
      calls.push_back("ztioSetPass(" + std::to_string(pass) + ")");
      calls.push_back("ztioStartStreamW(C:\\out\\" + name + ".tzv)");
      calls.push_back("ztioAddGroupW(0,Point Cloud)");
      for (const auto& call : CombinedScan("C:\\scans\\" + name + ".rmz")) calls.push_back(call);
      calls.push_back("ztioEndStream()");
    }
    calls.push_back("ztioBuildRMZFile()");
    return calls;
  };
  EXPECT_EQ(Calls(), Concat({kPreamble, scan("a"), scan("b")}));
  EXPECT_EQ(Exported(), (Lines{"C:\\out\\a.tzv", "C:\\out\\b.tzv"}));
}

// Compared with per-scan mode, the path tag is sent once before the first pass and the scan count
// tag after the build, instead of both inside each stream. Output names also carry the scan's
// index, as in a_0.tzv and b_1.tzv, and the tolerance is sent again in each stream on top of the
// preamble.
TEST_F(ConversionTest, ReaderModeSetsEveryPassAndTheHandlerWritesEachScan) {
  batch_.setBatchMode(zt_formats::BatchModePerScanByReader);
  SetOutput(u"C:\\out\\*.tzv");
  batch_.setNormalizeIntensities(true);
  AddScans({u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz"});
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  auto scan = [](const std::string& name, int index) {
    const std::string path = "C:\\scans\\" + name + ".rmz";
    Lines calls = {"ztioSetMetaTagW(Audit.ScanPaths," + path + ")"};
    for (int pass = 1; pass <= 2; ++pass) {
      calls.push_back("ztioSetPass(" + std::to_string(pass) + ")");
      calls.push_back("ztioStartStreamW(C:\\out\\" + name + "_" + std::to_string(index) + ".tzv)");
      calls.push_back("ztioSetCompressionTolerance(0.001)");
      // The 4 comes from setNormalizeIntensities above; the group is named after the scan.
      calls.push_back("ztioAddGroupW(4," + name + ")");
      calls.push_back("ztioAddCloudW(4," + path + ")");
      calls.push_back("ztioEndStream()");
    }
    calls.push_back("ztioBuildRMZFile()");
    calls.push_back("ztioSetMetaTagW(Audit.OriginalNumScans,0)");
    return calls;
  };
  EXPECT_EQ(Calls(), Concat({kPreamble, scan("a", 0), scan("b", 1)}));
  EXPECT_EQ(Exported(), (Lines{"C:\\out\\a_0.tzv", "C:\\out\\b_1.tzv"}));
}

TEST_F(ConversionTest, ReaderModeListsOnlyFilesThatWereBuilt) {
  batch_.setBatchMode(zt_formats::BatchModePerScanByReader);
  SetOutput(u"C:\\out\\*.tzv");
  batch_.useAutoCompressTolerance(true);
  stub_.SetExporter(1, "tzv");
  // A build succeeds with 1, so 7 makes it fail, and that same number has to come back as the
  // conversion's result.
  stub_.SetResult("ztioBuildRMZFile", 7);
  AddScans({u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz"});
  // The build's code fails the batch, reported once; b is not read.
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), 7);
  EXPECT_EQ(feedback_.Lines("error"), (Lines{"error C:\\scans\\a.rmz 7 0 2"}));
  const Lines calls = Calls();
  // With a one-pass exporter, scan a alone gives one of each of these calls. A second one would
  // mean that b was started after the failure.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ztioSetCompressionTolerance(0.0025)"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ztioSetPass(1)"), 1);
  EXPECT_EQ(calls.back(), "ztioDiscardStream()");
  EXPECT_EQ(rmz_.reads, (std::vector<std::u16string>{u"C:\\scans\\a.rmz"}));
  EXPECT_TRUE(Exported().empty());
}

// The three switches together give group flag 7; normalized intensities alone give 4, as in the
// reader mode test, and with none of them the group gets 0. The cloud flag stays 4 in all of these
// cases.
TEST_F(ConversionTest, SettingsBecomeGroupFlagsFilteringAndTolerance) {
  batch_.setCombineClouds(true);
  batch_.setGenerateNormals(true);
  batch_.setNormalizeIntensities(true);
  batch_.setSpatialFiltering(0.5f);
  batch_.setCompressionTolerance(0.02f);
  stub_.SetExporter(1, "tzv");
  AddScans({u"C:\\scans\\a.rmz"});
  // The EPSG code belongs to one file: it has to be sent before b's calls, and a, which was added
  // without a code, must cause no such call.
  batch_.addImportFileWithEPSGCode(u"C:\\scans\\b.rmz", 2056);
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  EXPECT_EQ(
      Calls(),
      Concat({{"ztioSetExporterByExtension(tzv)", "ztioSetMetaTagW(Audit.CreatorApp,app)",
               "ztioSpatialFiltering(0.5,1)", "ztioSetCompressionTolerance(0.02)", "ztioSetPass(1)",
               "ztioStartStreamW(C:\\out\\all.tzv)", "ztioAddGroupW(7,Group)"},
              CombinedScan("C:\\scans\\a.rmz"),
              {"ztioSetEPSGCode(2056)"},
              CombinedScan("C:\\scans\\b.rmz"),
              {"ztioEndStream()", "ztioBuildRMZFile()"}}));
}

// The callback can change a point as well as judge it: it overwrites intensity and class and
// returns true to keep the point.
TEST_F(ConversionTest, PointsPassTheBatchFilter) {
  batch_.setPointsFilterCallback(
      [](double xyz[3], uint8_t*, int16_t& intensity, float*, uint8_t& cls) {
        intensity = 7;
        cls = 9;
        return xyz[0] == 0.0;
      });
  stub_.SetExporter(1, "tzv");
  AddScans({u"C:\\scans\\a.rmz"});
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  // Drops the other calls by the beginnings of their names, which leaves the points.
  const Lines points =
      stub_.CallsWithout({"ztioS", "ztioAddG", "ztioAddC", "ztioE", "ztioB", "ztioGet"});
  // The first point has x = 0 and is kept, with intensity 7 and class 9 from the callback. The
  // second is rejected and written as a null point instead of being left out, so the number of
  // points written stays the same.
  EXPECT_EQ(points, (Lines{"ztioAddPoint(0,2,3,10,7,9)", "ztioAddNullPoint()"}));
  // A callback that stayed on the handler would also filter the scans of the next batch.
  EXPECT_EQ(rmz_.getPointsFilterCallback(), nullptr);
}

// After the file name a progress line holds the total percent, the percent of the current file,
// the scan's index and a last number, which is 2 in the lines about scans and 3 in those about the
// output.
TEST_F(ConversionTest, ProgressOverThreeScans) {
  AddScans({u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz", u"C:\\scans\\c.rmz"});
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  // Reading takes 70 percent of the total, shared in whole numbers: 70 / 3 = 23. Three scans
  // therefore end at 69, not 70, and half of the first scan shows as 11.
  EXPECT_EQ(batch_._getReadPhasePercentagePerFile(), 23);
  const Lines pass1 = {
      "progress C:\\scans\\a.rmz 0 0 0 2",    "progress C:\\scans\\a.rmz 11 50 0 2",
      "progress C:\\scans\\a.rmz 23 100 0 2", "progress C:\\scans\\b.rmz 23 0 1 2",
      "progress C:\\scans\\b.rmz 34 50 1 2",  "progress C:\\scans\\b.rmz 46 100 1 2",
      "progress C:\\scans\\c.rmz 46 0 2 2",   "progress C:\\scans\\c.rmz 57 50 2 2",
      "progress C:\\scans\\c.rmz 69 100 2 2", "progress C:\\out\\all.tzv 93 70 2 3"};
  // The reported total never falls back in the second pass.
  const Lines pass2 = {
      "progress C:\\scans\\a.rmz 69 0 0 2",   "progress C:\\scans\\a.rmz 69 50 0 2",
      "progress C:\\scans\\a.rmz 69 100 0 2", "progress C:\\scans\\b.rmz 69 0 1 2",
      "progress C:\\scans\\b.rmz 69 50 1 2",  "progress C:\\scans\\b.rmz 69 100 1 2",
      "progress C:\\scans\\c.rmz 69 0 2 2",   "progress C:\\scans\\c.rmz 69 50 2 2",
      "progress C:\\scans\\c.rmz 69 100 2 2", "progress C:\\out\\all.tzv 93 70 2 3"};
  // In the second pass the scans' own percentages run from 0 to 100 again while their total stays
  // at 69, where reading ended in the first pass. The build brings the closing line with 100.
  EXPECT_EQ(feedback_.lines, Concat({pass1, pass2, {"progress C:\\out\\all.tzv 100 100 2 3"}}));
}

TEST_F(ConversionTest, WriterProgressReachesTheBatchBeingConverted) {
  // No conversion is running, so there is no current batch and the report has to vanish without
  // reaching the feedback.
  stub_.ReportProgress(0.5f);
  EXPECT_TRUE(feedback_.lines.empty());
  stub_.SetExporter(1, "tzv");
  bool reported = false;
  feedback_.onProgress = [&](ImportBatch*) {
    // The writer's report leads to another progress call on the same feedback. Without this flag
    // the callback would call itself again and again.
    if (!reported) {
      reported = true;
      stub_.ReportProgress(0.425f);
    }
  };
  AddScans({u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz"});
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  ASSERT_GE(feedback_.lines.size(), 2u);
  EXPECT_EQ(feedback_.lines[1], "progress C:\\out\\all.tzv 35 42 0 3");
}

// 3e9 as a percentage is far beyond what an int holds, and converting such a float, an infinity or
// a NaN to int is undefined in C++. The fraction therefore has to be brought into range before the
// conversion; NaN counts as 0.
TEST_F(ConversionTest, WriterProgressOutsideItsRangeIsClamped) {
  struct Case {
    float fraction;
    const char* line;
  };
  const Case cases[] = {
      {3e9f, "progress C:\\out\\all.tzv 35 100 0 3"},
      {-3e9f, "progress C:\\out\\all.tzv 35 0 0 3"},
      {std::numeric_limits<float>::infinity(), "progress C:\\out\\all.tzv 35 100 0 3"},
      {std::numeric_limits<float>::quiet_NaN(), "progress C:\\out\\all.tzv 35 0 0 3"},
  };
  stub_.SetExporter(1, "tzv");
  AddScans({u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Feedback and batch serve all the cases; lines left from the case before would make index 1
    // below point at the wrong report.
    feedback_.lines.clear();
    bool reported = false;
    feedback_.onProgress = [&](ImportBatch*) {
      if (!reported) {
        reported = true;
        stub_.ReportProgress(c.fraction);
      }
    };
    EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
    ASSERT_GE(feedback_.lines.size(), 2u);
    EXPECT_EQ(feedback_.lines[1], c.line);
  }
}

// A scan that no handler takes costs one error line with code 10, but neither stops the batch nor
// changes its result.
TEST_F(ConversionTest, ScanWithoutHandlerIsReportedAndSkipped) {
  stub_.SetExporter(1, "tzv");
  AddScans(
      {u"C:\\scans\\x.plx", u"C:\\scans\\a.rmz", u"C:\\scans\\b.Rmz", u"rm", u"C:\\scans\\c.plx"});
  // This puts the files in sorted order before an index is used: a.rmz, b.Rmz, c.plx, x.plx, rm.
  // In the order of adding, index 2 would be b.Rmz.
  batch_.extractFilePaths();
  batch_.setIncludeFile(2, false);  // c.plx: not included, not reported
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  // The indexes 1, 3 and 4 are places in the sorted list, where the excluded c.plx still counts.
  // b.Rmz is among the errors because the extension is matched with its case, and rm because it
  // has no extension.
  EXPECT_EQ(feedback_.Lines("error"), (Lines{"error C:\\scans\\b.Rmz 10 1 2",
                                             "error C:\\scans\\x.plx 10 3 2", "error rm 10 4 2"}));
  EXPECT_EQ(rmz_.reads, (std::vector<std::u16string>{u"C:\\scans\\a.rmz"}));
  EXPECT_EQ(Exported(), (Lines{"C:\\out\\all.tzv"}));
}

// Cancelling does not break off the scan in progress: b is read to its end, then the conversion
// stops before c with code 12.
TEST_F(ConversionTest, CancelDuringProgressStopsAfterTheCurrentScan) {
  feedback_.onProgress = [](ImportBatch* batch) {
    if (U8(batch->_getCurrentFilename()) == "C:\\scans\\b.rmz") zt_formats::CancelBatchToRMZ(batch);
  };
  AddScans({u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz", u"C:\\scans\\c.rmz"});
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultCancelled);
  EXPECT_EQ(rmz_.reads, (std::vector<std::u16string>{u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz"}));
  EXPECT_EQ(feedback_.Lines("error"), (Lines{"error C:\\scans\\b.rmz 12 1 2"}));
  // The open stream is discarded, with whatever the exporter keeps for it.
  const Lines calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  // b's cloud is in the stream, but the scan count tag that would follow it is not sent any more.
  EXPECT_EQ(calls[calls.size() - 2], "ztioAddCloudW(4,C:\\scans\\b.rmz)");
  EXPECT_EQ(calls.back(), "ztioDiscardStream()");
  EXPECT_TRUE(Exported().empty());
  // The next conversion starts uncancelled.
  feedback_.onProgress = nullptr;
  // The callback has to be removed before this run, since it would cancel again on reaching b.
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
}

// Failures of the writer, the exporter choice and the handler: the code returned and the one
// report. Each case runs in a process of its own, with no exporter chosen before.
struct FailureCase {
  const char* name;
  zt_formats::BatchMode mode;
  const char16_t* output;
  const char* failing;  // the writer function that answers `code`, or null
  int code;
  bool failRead;
  int result;
  // The file name, the code, the scan's index and a last number, 2 or 3. Two spaces after "error"
  // mean an empty name: the failure came before a scan was current.
  const char* report;
  bool discards;  // a stream was started: the failure discards it
};

// gtest finds this function by its name and uses it to print the parameter; otherwise it would
// show the struct as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ConversionFailureTest : public ConversionTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConversionFailureTest, ReportedOnceAndReturned) {
  const FailureCase& c = GetParam();
  batch_.setBatchMode(c.mode);
  SetOutput(c.output);
  // The answer is set after the fixture's Initialize, so the binding itself succeeds and the
  // failure falls inside the conversion.
  if (c.failing != nullptr) stub_.SetResult(c.failing, c.code);
  if (c.failRead) rmz_.failingScans.insert(u"C:\\scans\\a.rmz");
  AddScans({u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz"});
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), c.result);
  // The whole list is compared, so a failure that two levels both reported would fail the test.
  EXPECT_EQ(feedback_.Lines("error"), (Lines{c.report}));
  EXPECT_TRUE(Exported().empty());
  const Lines calls = Calls();
  // Failures ahead of ztioStartStreamW must not discard, as no stream exists yet. A failing start
  // itself does count as started.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ztioDiscardStream()"), c.discards ? 1 : 0);
  if (c.discards) {
    EXPECT_EQ(calls.back(), "ztioDiscardStream()");
  }
}

// The writer's code comes back unchanged with one exception: in per-scan mode a failed start
// answers 3 (ResultStreamStartFailed) whatever the writer said, here 5. In combined mode End and
// Build name b with index 1, because the last scan read is still the current one, and end in 3
// because reading is over. Per-scan mode reports a failed build under its scan, with 2.
const FailureCase kFailures[] = {
    {"Filtering", zt_formats::BatchModeCombined, u"C:\\out\\all.tzv", "ztioSpatialFiltering", 7,
     false, 7, "error  7 0 2", false},
    {"Tolerance", zt_formats::BatchModeCombined, u"C:\\out\\all.tzv", "ztioSetCompressionTolerance",
     8, false, 8, "error  8 0 2", false},
    {"Start", zt_formats::BatchModeCombined, u"C:\\out\\all.tzv", "ztioStartStreamW", 5, false, 5,
     "error  5 0 2", true},
    {"Group", zt_formats::BatchModeCombined, u"C:\\out\\all.tzv", "ztioAddGroupW", 4, false, 4,
     "error  4 0 2", true},
    {"End", zt_formats::BatchModeCombined, u"C:\\out\\all.tzv", "ztioEndStream", 6, false, 6,
     "error C:\\scans\\b.rmz 6 1 3", true},
    {"Build", zt_formats::BatchModeCombined, u"C:\\out\\all.tzv", "ztioBuildRMZFile", 13, false, 13,
     "error C:\\scans\\b.rmz 13 1 3", true},
    {"PerScanStart", zt_formats::BatchModePerScan, u"C:\\out\\*.tzv", "ztioStartStreamW", 5, false,
     3, "error C:\\scans\\a.rmz 3 0 2", true},
    {"PerScanBuild", zt_formats::BatchModePerScan, u"C:\\out\\*.tzv", "ztioBuildRMZFile", 13, false,
     13, "error C:\\scans\\a.rmz 13 0 2", true},
    {"Read", zt_formats::BatchModeCombined, u"C:\\out\\all.tzv", nullptr, 0, true, 6,
     "error C:\\scans\\a.rmz 6 0 2", true},
    {"NoExporterForTheExtension", zt_formats::BatchModeCombined, u"C:\\out\\all.plx", nullptr, 0,
     false, 2, "error  2 0 2", false},
    // No extension and no exporter chosen: the writer's default exporter is not loaded.
    {"NoExtension", zt_formats::BatchModeCombined, u"C:\\out\\all", nullptr, 0, false, 9,
     "error  9 0 2", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConversionFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           // gtest allows letters, digits and underscores in these names and wants
                           // each one unique, so a new case needs a name of that kind.
                           return std::string(info.param.name);
                         });

// A batch with a single import file is first offered to that file's handler as a project. If the
// handler knows it as one, the project's scans take its place in the batch.
TEST_F(ConversionTest, SingleImportFileMayBeAProject) {
  TestHandler project(u"prj");
  project.projects[u"C:\\scans\\site.prj"] = {u"C:\\scans\\b.rmz", u"C:\\scans\\a.rmz"};
  zt_formats::RegisterFileTypeHandler(&project);
  stub_.SetExporter(1, "tzv");
  batch_.addImportFile(u"C:\\scans\\site.prj");
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  EXPECT_EQ(rmz_.reads, (std::vector<std::u16string>{u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz"}));
  // Two, not three: the entry for site.prj itself is gone.
  EXPECT_EQ(batch_.numImportFiles(), 2);

  // A scan is no project: it is added back, included, with its EPSG code.
  ImportBatch single(u"app");
  single.setOutputFilename(out_.Out(u"C:\\out\\one.tzv").c_str());
  single.addImportFileWithEPSGCode(u"C:\\scans\\c.rmz", 2056);
  // Excluded on purpose: adding the file back includes it again, so it is converted all the same.
  single.setIncludeFile(0, false);
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&single), zt_formats::ResultSuccess);
  // The handler was asked about c.rmz alone. The scans that came out of site.prj were not tried as
  // projects in their turn.
  EXPECT_EQ(rmz_.projectCalls, (std::vector<std::u16string>{u"C:\\scans\\c.rmz"}));
  EXPECT_EQ(rmz_.reads.back(), u"C:\\scans\\c.rmz");
  EXPECT_EQ(single.getImportFileEPSGCode(0), 2056);
  EXPECT_TRUE(single.getIncludeFile(0));
}

// Success needs a batch, a name, a handler for the extension and a handler that knows the file as
// a project. The calls below take these away one at a time.
TEST_F(ConversionTest, CreateBatchFromProjectArguments) {
  EXPECT_EQ(zt_formats::CreateBatchFromProject(nullptr, u"C:\\p.rmz"), zt_formats::ResultFailure);
  // The cast picks the overload: a bare nullptr would fit both the UTF-8 and the UTF-16 version
  // and not compile.
  EXPECT_EQ(zt_formats::CreateBatchFromProject(&batch_, static_cast<const WChar*>(nullptr)),
            zt_formats::ResultFailure);
  EXPECT_EQ(zt_formats::CreateBatchFromProject(&batch_, u"b.rm"), zt_formats::ResultFailure);
  EXPECT_TRUE(rmz_.projectCalls.empty());
  EXPECT_EQ(zt_formats::CreateBatchFromProject(&batch_, u"a.rmz"), zt_formats::ResultFailure);
  EXPECT_EQ(zt_formats::CreateBatchFromProject(&batch_, u"C:\\p.plx"), zt_formats::ResultFailure);
  // a.rmz did reach the handler, which has no project of that name. b.rm and p.plx failed earlier,
  // for want of a handler.
  EXPECT_EQ(rmz_.projectCalls, (std::vector<std::u16string>{u"a.rmz"}));
  rmz_.projects[u"C:\\caf\u00e9.rmz"] = {u"C:\\scans\\a.rmz"};
  // The project was registered under its UTF-16 name, so finding it shows that the UTF-8 overload
  // converts the two bytes of the é into one character.
  EXPECT_EQ(zt_formats::CreateBatchFromProject(&batch_, "C:\\caf\xc3\xa9.rmz"),
            zt_formats::ResultSuccess);
  EXPECT_EQ(batch_.numImportFiles(), 1);
}

// Without a batch there is no feedback to report to, so the code is the sole sign of the failure,
// and it differs from ResultFailure.
TEST_F(ConversionTest, NullBatch) {
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(nullptr), zt_formats::ResultNoBatch);
}

// The extension comes from the exporter and not from the name set on the batch: choosing "TZV"
// still gives .tzv, and the foreign .xy of the last case is replaced.
TEST_F(ConversionTest, OutputNamesTakeTheCurrentExportersExtension) {
  ASSERT_NE(zt_formats::BoundWriter().ztioSetExporterByExtension(u"TZV"), nullptr);
  batch_.setBatchMode(zt_formats::BatchModePerScan);
  struct Case {
    const char16_t* raw;
    const char* expected;
  };
  // A name without an extension is a folder, a * is replaced by the scan's base name, and any
  // other file name goes in front of the base name with an underscore.
  const Case cases[] = {{u"C:\\out", "C:\\out\\site1.tzv"},
                        {u"C:\\out\\merged.tzv", "C:\\out\\merged_site1.tzv"},
                        {u"C:\\out\\*.tzv", "C:\\out\\site1.tzv"},
                        {u"C:\\out\\conv_*.tzv", "C:\\out\\conv_site1.tzv"},
                        {u"C:\\out\\merged.xy", "C:\\out\\merged_site1.tzv"}};
  for (const auto& c : cases) {
    batch_.setOutputFilename(c.raw);
    EXPECT_EQ(U8(batch_._getOutputFilename(u"C:\\scans\\site1.rmz", 0)), c.expected);
  }
}

// Writers lacking functions, each in a process of its own.
TEST(WriterBindingTest, MissingRequiredFunctionFailsTheBinding) {
  // Functions are bound in a fixed order and the binding stops at the first required one that is
  // missing. Those before it stay set and those after it stay null, so one non-null pointer does
  // not mean that the writer is usable.
  StubWriter stub(RMZ_FORMATS_STUB_WRITER_NO_SET_PASS);
  EXPECT_EQ(zt_formats::Initialize(), zt_formats::ResultFailure);
  const zt_formats::WriterFunctions& writer = zt_formats::BoundWriter();
  EXPECT_NE(writer.ztioGetNumExporterPasses, nullptr);  // bound before the missing one
  EXPECT_EQ(writer.ztioSetPass, nullptr);
  EXPECT_EQ(writer.ztioSetMetaTagW, nullptr);
  EXPECT_TRUE(stub.Calls().empty());  // no progress callback handed over
  RecordingFeedback feedback;
  ImportBatch batch(u"app");
  batch.setFeedbackObject(&feedback);
  batch.addImportFile(u"C:\\scans\\a.rmz");
  // A half-bound writer has to be refused like an unbound one: the same code and the same single
  // line, with no file name, as without Initialize.
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch), zt_formats::ResultFailure);
  EXPECT_EQ(feedback.lines, (Lines{"error  2 0 2"}));
}

// The EPSG functions may be missing without failing the binding. Their pointers then stay null, so
// a caller has to test them before use.
TEST(WriterBindingTest, MissingOptionalFunctionsAreLeftOut) {
  StubWriter stub(RMZ_FORMATS_STUB_WRITER_NO_EPSG);
  TestHandler rmz(u"rmz");
  zt_formats::RegisterFileTypeHandler(&rmz);
  ASSERT_EQ(zt_formats::Initialize(), zt_formats::ResultSuccess);
  EXPECT_EQ(stub.Calls(), (Lines{"ztioSetProgressCallbackW(callback)"}));
  const zt_formats::WriterFunctions& writer = zt_formats::BoundWriter();
  EXPECT_EQ(writer.ztioSetEPSGCode, nullptr);
  EXPECT_EQ(writer.ztioGetEPSGCode, nullptr);
  EXPECT_EQ(writer.ztioSetEPSGCodeFromWKT, nullptr);
  EXPECT_NE(writer.ztioSetMetaTagW, nullptr);
  stub.SetExporter(1, "tzv");
  OutputFolder out;
  ImportBatch batch(u"app");
  batch.setOutputFilename(out.Out(u"C:\\out\\all.tzv").c_str());
  // Both scans carry a code that this writer cannot take. It has to be left out without an error,
  // and both scans are still converted.
  batch.addImportFileWithEPSGCode(u"C:\\scans\\a.rmz", 2056);
  batch.addImportFileWithEPSGCode(u"C:\\scans\\b.rmz", 2056);
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch), zt_formats::ResultSuccess);
  EXPECT_EQ(rmz.reads.size(), 2u);
}

// A writer library that others could have put in the library search folder is passed over with
// a line that names it and why; the next place, the program's folder, gives the writer.
TEST(WriterBindingTest, AWriterThatOthersCouldHavePutInTheSearchIsPassedOver) {
  test_support::TempFolder temp("rmz_writer_");
  const std::filesystem::path open = temp.path() / "open";
  std::filesystem::create_directory(open);
  // Write permission for the group is what makes the folder unacceptable; others may merely read
  // and enter it.
  std::filesystem::permissions(
      open, std::filesystem::perms::owner_all | std::filesystem::perms::group_all |
                std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  // The copy needs the exact name that Initialize looks for, or the folder would be skipped
  // because it has no writer, and no warning would appear.
  std::filesystem::copy_file(RMZ_FORMATS_STUB_WRITER, open / "RMZWriterR02.dll");
  ASSERT_TRUE(platform::SetLibrarySearchFolder(platform::FromHostPath(open.string())));
  testing::internal::CaptureStderr();
  const zt_formats::Result result = zt_formats::Initialize();
  const std::string told = testing::internal::GetCapturedStderr();
  // The search folder holds for the whole process, so it is reset before the checks. The result
  // and the captured text are already stored by then.
  ASSERT_TRUE(platform::SetLibrarySearchFolder(u""));
  EXPECT_EQ(result, zt_formats::ResultSuccess);
  // The writer's own lines follow.
  const std::string line = "RMZFormatsR02: WARNING: Initialize passes over the writer library '" +
                           (open / "RMZWriterR02.dll").string() + "': the folder " +
                           platform::Utf16ToUtf8(platform::FromHostPath(open.string())) +
                           " above it: its group or others may write to it (allow writing to "
                           "its owner only)\n";
  // Compares just the beginning, as other lines can follow the warning.
  EXPECT_EQ(told.substr(0, line.size()), line);
  std::u16string programFolder = platform::GetProgramFile();
  programFolder.resize(programFolder.rfind(u'\\'));
  // Success alone would not tell which copy was loaded. The path of the loaded module does: it has
  // to lie beside the program.
  EXPECT_EQ(platform::GetModuleFileName(platform::GetModuleHandle(u"RMZWriterR02.dll")),
            programFolder + u"\\RMZWriterR02.dll");
}

// Initialize has no shortcut for a writer that is already bound: it binds again and hands the
// callback over a second time.
TEST(WriterBindingTest, SecondInitializeBindsAgain) {
  StubWriter stub;
  ASSERT_EQ(zt_formats::Initialize(), zt_formats::ResultSuccess);
  ASSERT_EQ(zt_formats::Initialize(), zt_formats::ResultSuccess);
  EXPECT_EQ(stub.Calls(),
            (Lines{"ztioSetProgressCallbackW(callback)", "ztioSetProgressCallbackW(callback)"}));
}

// Neither a stub nor Initialize here: the conversion has to stop at the missing binding, before it
// asks for output or scans. The batch has neither.
TEST(WriterBindingTest, WithoutInitializeNothingConverts) {
  RecordingFeedback feedback;
  ImportBatch batch(u"app");
  batch.setFeedbackObject(&feedback);
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch), zt_formats::ResultFailure);
  EXPECT_EQ(feedback.lines, (Lines{"error  2 0 2"}));
}

// A build that answers 1 lists its output only when the file stands under its name, made by this
// run: neither a missing file nor one that was there before counts, in any mode.
TEST_F(ConversionTest, OutputsThatWereNotWrittenFailTheBatch) {
  struct Case {
    zt_formats::BatchMode mode;
    const char16_t* output;
    const char* older;  // a file that stands under the output name before, or null
    const char* report;
  };
  const Case cases[] = {
      {zt_formats::BatchModeCombined, u"C:\\out\\all.tzv", nullptr, "error C:\\out\\all.tzv 2 0 3"},
      {zt_formats::BatchModeCombined, u"C:\\out\\all.tzv", "all.tzv",
       "error C:\\out\\all.tzv 2 0 3"},
      {zt_formats::BatchModePerScan, u"C:\\out\\*.tzv", "a.tzv", "error C:\\scans\\a.rmz 2 0 2"},
      {zt_formats::BatchModePerScanByReader, u"C:\\out\\*.tzv", "a_0.tzv",
       "error C:\\scans\\a.rmz 2 0 2"},
  };
  // The stub now answers its calls with success but leaves no file, so the answer of the build
  // alone cannot pass for an output.
  stub_.SetWritesFiles(false);
  AddScans({u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    batch_.setBatchMode(c.mode);
    SetOutput(c.output);
    // An older file under the output name is the hard case: checking that the name exists would
    // wrongly find an output.
    if (c.older != nullptr) test_support::WriteFile(out_.host() / c.older, "older");
    feedback_.lines.clear();
    EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultFailure);
    // Combined mode reports the output file, with 3 at the end; the two per-scan modes report the
    // scan, with 2.
    EXPECT_EQ(feedback_.Lines("error"), (Lines{c.report}));
    EXPECT_TRUE(Exported().empty());
    if (c.older != nullptr) {
      // A failed run has to leave the older file as it was.
      EXPECT_EQ(test_support::ReadFile(out_.host() / c.older), "older");
      // Removed so that no later case, nor the run after the loop, starts with this file in place.
      std::filesystem::remove(out_.host() / c.older);
    }
  }
  // Written, an older file is replaced and listed.
  stub_.SetWritesFiles(true);
  batch_.setBatchMode(zt_formats::BatchModeCombined);
  SetOutput(u"C:\\out\\all.tzv");
  test_support::WriteFile(out_.host() / "all.tzv", "older");
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  EXPECT_EQ(Exported(), (Lines{"C:\\out\\all.tzv"}));
  // "stub\n" is what the stub writes, so the file was replaced and not just listed.
  EXPECT_EQ(test_support::ReadFile(out_.host() / "all.tzv"), "stub\n");
}

// Where no output can be made, the conversion fails before its first pass, reading nothing.
TEST_F(ConversionTest, TheOutputFolderIsCheckedBeforeTheFirstPass) {
  test_support::WriteFile(out_.host() / "file.txt", "a file");
  // A folder with the name of an output: its parent exists, yet no file can be made under that
  // name.
  std::filesystem::create_directory(out_.host() / "sub.tzv");
  struct Case {
    zt_formats::BatchMode mode;
    const char16_t* output;
    const char* report;
  };
  // The report names the output that cannot be made, worked out per scan where the mode needs it:
  // a.tzv in per-scan mode, a_0.tzv in reader mode. "C:\out\missing" has no extension and so
  // counts as a folder.
  const Case cases[] = {
      {zt_formats::BatchModeCombined, u"C:\\out\\missing\\all.tzv",
       "error C:\\out\\missing\\all.tzv 11 0 2"},
      {zt_formats::BatchModeCombined, u"C:\\out\\file.txt\\all.tzv",
       "error C:\\out\\file.txt\\all.tzv 11 0 2"},
      {zt_formats::BatchModeCombined, u"C:\\out\\sub.tzv", "error C:\\out\\sub.tzv 11 0 2"},
      {zt_formats::BatchModePerScan, u"C:\\out\\missing\\*.tzv",
       "error C:\\out\\missing\\a.tzv 11 0 2"},
      {zt_formats::BatchModePerScanByReader, u"C:\\out\\missing",
       "error C:\\out\\missing\\a_0.tzv 11 0 2"},
  };
  AddScans({u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    batch_.setBatchMode(c.mode);
    SetOutput(c.output);
    stub_.ClearLog();
    feedback_.lines.clear();
    EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultCannotOpenFile);
    // All lines are compared, not just the errors: no progress may be reported before the folder
    // is checked.
    EXPECT_EQ(feedback_.lines, (Lines{c.report}));
    for (const std::string& call : Calls()) {
      EXPECT_EQ(call.find("ztioSetPass"), std::string::npos);
      EXPECT_EQ(call.find("ztioStartStream"), std::string::npos);
    }
  }
  // The folder of a POSIX output name is the one its slashes name.
  batch_.setBatchMode(zt_formats::BatchModeCombined);
  // A host path with forward slashes. It has to be checked in the folder it names and come back in
  // the report as it was given.
  const std::string posix = (out_.host() / "missing/all.tzv").string();
  ASSERT_TRUE(batch_.setOutputFilename(posix.c_str()));
  feedback_.lines.clear();
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultCannotOpenFile);
  EXPECT_EQ(feedback_.lines, (Lines{"error " + posix + " 11 0 2"}));
  // Holds for all the conversions of this test together.
  EXPECT_TRUE(rmz_.reads.empty());
}

// In batch mode 2 two scans of one base name would share an output: the second fails the batch
// before anything is written.
TEST_F(ConversionTest, PerScanOutputNamesNeverCollide) {
  batch_.setBatchMode(zt_formats::BatchModePerScan);
  SetOutput(u"C:\\out\\*.tzv");
  // Sorted, these are a\site, b\site and c\other. The first two would both become site.tzv, so
  // b\site is the second one, although it was added first.
  AddScans({u"C:\\b\\site.rmz", u"C:\\a\\site.rmz", u"C:\\c\\other.rmz"});
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultStreamStartFailed);
  // Index 1 is the place in the sorted list. This is the sole line, which shows that the names are
  // compared before the first scan begins.
  EXPECT_EQ(feedback_.lines, (Lines{"error C:\\b\\site.rmz 3 1 2"}));
  EXPECT_TRUE(rmz_.reads.empty());
  EXPECT_TRUE(Exported().empty());
}

// With more scans than the read phase has percent, the total still grows from scan to scan.
TEST_F(ConversionTest, ProgressOverMoreScansThanPercent) {
  stub_.SetExporter(1, "tzv");
  std::vector<std::u16string> names;
  // Numbers below 10 get a leading zero, so that sorting keeps the counting order; otherwise s10
  // would come before s2 and the index would not match the name.
  for (int i = 0; i < 100; ++i) {
    names.push_back(u"C:\\scans\\s" + std::u16string(i < 10 ? u"0" : u"") +
                    platform::Utf8ToUtf16(std::to_string(i)) + u".rmz");
    batch_.addImportFile(names.back().c_str());
  }
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  // 70 / 100 is 0 in whole numbers. A total added up from this share would stand still, so it has
  // to be worked out from the scan's index.
  EXPECT_EQ(batch_._getReadPhasePercentagePerFile(), 0);
  std::vector<int> atStart;
  // Picks one line per scan: file percent 0, the index that is due next, and 2 at the end. For
  // scan 5 that is "progress C:\scans\s05.rmz 3 0 5 2", and the number after ".rmz " is the total,
  // 3.
  for (const std::string& line : feedback_.lines) {
    if (line.find(".rmz ") != std::string::npos && line.find(" 0 ") != std::string::npos &&
        line.ends_with(" 2") &&
        line.find(" 0 " + std::to_string(atStart.size()) + " 2") != std::string::npos) {
      atStart.push_back(std::stoi(line.substr(line.find(".rmz ") + 5)));
    }
  }
  ASSERT_EQ(atStart.size(), 100u);
  // Scan 50 starts at 35 and scan 99 at 69. Neighbours can share a value, as scans 0 and 1 both
  // start at 0, but the total does not fall.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(atStart[static_cast<size_t>(i)], i * 70 / 100) << i;
  EXPECT_EQ(feedback_.lines.back(), "progress C:\\out\\all.tzv 100 100 99 3");
}

// Conversions on two threads run one after the other, each whole; one started from a callback
// of the running conversion is refused.
TEST_F(ConversionTest, OneConversionAtATime) {
  // With two passes each conversion starts its stream twice, which gives the four starts examined
  // below.
  stub_.SetExporter(2, "tzv");
  ImportBatch second(u"app");
  RecordingFeedback secondFeedback;
  // Each batch has a feedback of its own, so the two threads do not write into one list of lines.
  second.setFeedbackObject(&secondFeedback);
  second.setOutputFilename(out_.Out(u"C:\\out\\second.tzv").c_str());
  AddScans({u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz"});
  second.addImportFile(u"C:\\scans\\c.rmz");
  second.addImportFile(u"C:\\scans\\d.rmz");
  zt_formats::Result first = zt_formats::ResultFailure;
  zt_formats::Result other = zt_formats::ResultFailure;
  std::thread a([&] { first = zt_formats::ConvertBatchToRMZ(&batch_); });
  std::thread b([&] { other = zt_formats::ConvertBatchToRMZ(&second); });
  a.join();
  b.join();
  EXPECT_EQ(first, zt_formats::ResultSuccess);
  EXPECT_EQ(other, zt_formats::ResultSuccess);
  // Every stream of one output comes before every stream of the other.
  Lines starts;
  for (const std::string& call : Calls()) {
    if (call.rfind("ztioStartStreamW", 0) == 0) starts.push_back(call);
  }
  ASSERT_EQ(starts.size(), 4u);
  // Which thread goes first is left open, so the starts are compared in pairs and not with fixed
  // names. Interleaved conversions would break a pair.
  EXPECT_EQ(starts[0], starts[1]);
  EXPECT_EQ(starts[2], starts[3]);
  EXPECT_NE(starts[1], starts[2]);

  feedback_.lines.clear();
  // Starts as success so that the callback tries once: the refusal changes the value and ends
  // further attempts.
  zt_formats::Result nested = zt_formats::ResultSuccess;
  feedback_.onProgress = [&](ImportBatch*) {
    if (nested == zt_formats::ResultSuccess) nested = zt_formats::ConvertBatchToRMZ(&second);
  };
  secondFeedback.lines.clear();
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  // Waiting here would hang for good, since the conversion to wait for is the one that made this
  // call. The refusal comes at once, and the outer conversion still succeeds.
  EXPECT_EQ(nested, zt_formats::ResultFailure);
  // The name and index are left over from the batch's earlier conversion, which ended with d.rmz
  // at index 1. The refused call did not start on a scan.
  EXPECT_EQ(secondFeedback.lines, (Lines{"error C:\\scans\\d.rmz 2 1 2"}));
}

}  // namespace
