#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/unicode.h"
#include "rmz_formats/conversion.h"
#include "rmz_formats_testing/recording_feedback.h"
#include "rmz_formats_testing/stub_writer.h"
#include "rmz_formats_testing/test_handler.h"

namespace {

using rmz_formats_testing::RecordingFeedback;
using rmz_formats_testing::StubWriter;
using rmz_formats_testing::TestHandler;
using zt_formats::ImportBatch;
using Lines = std::vector<std::string>;

std::string U8(const WChar* text) { return text == nullptr ? "(null)" : platform::Utf16ToUtf8(text); }

Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A writer stand-in with a two-pass "tzv" exporter, bound by Initialize, and an "rmz" handler.
class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zt_formats::RegisterFileTypeHandler(&rmz_);
    ASSERT_EQ(zt_formats::Initialize(), zt_formats::ResultSuccess);
    stub_.ClearLog();
    batch_.setFeedbackObject(&feedback_);
    batch_.setOutputFilename(u"C:\\out\\all.tzv");
  }
  void AddScans(std::initializer_list<const char16_t*> names) {
    for (const char16_t* name : names) batch_.addImportFile(name);
  }
  Lines Calls() const { return stub_.CallsWithout({"ztioGet", "ztioAddPoint", "ztioAddNullPoint"}); }
  Lines Exported() const {
    Lines names;
    for (int i = 0; i < batch_.numExportedFiles(); ++i) names.push_back(U8(batch_.getExportedFilenameW(i)));
    return names;
  }

  StubWriter stub_;
  TestHandler rmz_{u"rmz", zt_formats::FormatIDRMZ, u"RMZ test importer"};
  RecordingFeedback feedback_;
  ImportBatch batch_{u"app"};
};

const Lines kPreamble = {
    "ztioSetExporterByExtension(tzv)",
    "ztioSetMetaTagW(Audit.CreatorApp,app)",
    "ztioSpatialFiltering(-1,1)",
    "ztioSetCompressionTolerance(0.001)",
};

Lines CombinedScan(const std::string& scan) {
  return {"ztioSetMetaTagW(Audit.ScanPaths," + scan + ")", "ztioAddCloudW(4," + scan + ")",
          "ztioSetMetaTagW(Audit.OriginalNumScans,0)"};
}

TEST_F(ConversionTest, CombinedModeRunsEveryPassOverAllScans) {
  AddScans({u"C:\\scans\\b.rmz", u"C:\\scans\\a.rmz"});
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  Lines pass1 = Concat({{"ztioSetPass(1)", "ztioStartStreamW(C:\\out\\all.tzv)", "ztioAddGroupW(0,Group)"},
                        CombinedScan("C:\\scans\\a.rmz"), CombinedScan("C:\\scans\\b.rmz"),
                        {"ztioEndStream()"}});
  Lines pass2 = pass1;
  pass2[0] = "ztioSetPass(2)";
  EXPECT_EQ(Calls(), Concat({kPreamble, pass1, pass2, {"ztioBuildRMZFile()"}}));
  EXPECT_EQ(Exported(), (Lines{"C:\\out\\all.tzv"}));
  EXPECT_TRUE(feedback_.Lines("error").empty());
  EXPECT_EQ(rmz_.getPointsFilterCallback(), nullptr);
}

TEST_F(ConversionTest, PerScanModeRunsEveryPassOfEachScanThenBuilds) {
  batch_.setBatchMode(zt_formats::BatchModePerScan);
  batch_.setOutputFilename(u"C:\\out\\*.tzv");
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

TEST_F(ConversionTest, ReaderModeSetsEveryPassAndTheHandlerWritesEachScan) {
  batch_.setBatchMode(zt_formats::BatchModePerScanByReader);
  batch_.setOutputFilename(u"C:\\out\\*.tzv");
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
  batch_.setOutputFilename(u"C:\\out\\*.tzv");
  batch_.useAutoCompressTolerance(true);
  stub_.SetExporter(1, "tzv");
  stub_.SetResult("ztioBuildRMZFile", 2);
  AddScans({u"C:\\scans\\a.rmz"});
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  const Lines calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ztioSetCompressionTolerance(0.0025)"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ztioSetPass(1)"), 1);
  EXPECT_TRUE(Exported().empty());
}

TEST_F(ConversionTest, SettingsBecomeGroupFlagsFilteringAndTolerance) {
  batch_.setCombineClouds(true);
  batch_.setGenerateNormals(true);
  batch_.setNormalizeIntensities(true);
  batch_.setSpatialFiltering(0.5f);
  batch_.setCompressionTolerance(0.02f);
  stub_.SetExporter(1, "tzv");
  AddScans({u"C:\\scans\\a.rmz"});
  batch_.addImportFileWithEPSGCode(u"C:\\scans\\b.rmz", 2056);
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  EXPECT_EQ(Calls(), Concat({{"ztioSetExporterByExtension(tzv)", "ztioSetMetaTagW(Audit.CreatorApp,app)",
                              "ztioSpatialFiltering(0.5,1)", "ztioSetCompressionTolerance(0.02)",
                              "ztioSetPass(1)", "ztioStartStreamW(C:\\out\\all.tzv)", "ztioAddGroupW(7,Group)"},
                             CombinedScan("C:\\scans\\a.rmz"), {"ztioSetEPSGCode(2056)"},
                             CombinedScan("C:\\scans\\b.rmz"), {"ztioEndStream()", "ztioBuildRMZFile()"}}));
}

TEST_F(ConversionTest, PointsPassTheBatchFilter) {
  batch_.setPointsFilterCallback([](double xyz[3], uint8_t*, int16_t& intensity, float*, uint8_t& cls) {
    intensity = 7;
    cls = 9;
    return xyz[0] == 0.0;
  });
  stub_.SetExporter(1, "tzv");
  AddScans({u"C:\\scans\\a.rmz"});
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  const Lines points = stub_.CallsWithout({"ztioS", "ztioAddG", "ztioAddC", "ztioE", "ztioB", "ztioGet"});
  EXPECT_EQ(points, (Lines{"ztioAddPoint(0,2,3,10,7,9)", "ztioAddNullPoint()"}));
  EXPECT_EQ(rmz_.getPointsFilterCallback(), nullptr);
}

TEST_F(ConversionTest, ProgressOverThreeScans) {
  AddScans({u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz", u"C:\\scans\\c.rmz"});
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  EXPECT_EQ(batch_._getReadPhasePercentagePerFile(), 23);
  const Lines pass1 = {
      "progress C:\\scans\\a.rmz 0 0 0 2",  "progress C:\\scans\\a.rmz 11 50 0 2",
      "progress C:\\scans\\a.rmz 23 100 0 2", "progress C:\\scans\\b.rmz 23 0 1 2",
      "progress C:\\scans\\b.rmz 34 50 1 2",  "progress C:\\scans\\b.rmz 46 100 1 2",
      "progress C:\\scans\\c.rmz 46 0 2 2",  "progress C:\\scans\\c.rmz 57 50 2 2",
      "progress C:\\scans\\c.rmz 69 100 2 2", "progress C:\\out\\all.tzv 93 70 2 3"};
  // The reported total never falls back in the second pass.
  const Lines pass2 = {
      "progress C:\\scans\\a.rmz 69 0 0 2",   "progress C:\\scans\\a.rmz 69 50 0 2",
      "progress C:\\scans\\a.rmz 69 100 0 2", "progress C:\\scans\\b.rmz 69 0 1 2",
      "progress C:\\scans\\b.rmz 69 50 1 2",  "progress C:\\scans\\b.rmz 69 100 1 2",
      "progress C:\\scans\\c.rmz 69 0 2 2",   "progress C:\\scans\\c.rmz 69 50 2 2",
      "progress C:\\scans\\c.rmz 69 100 2 2", "progress C:\\out\\all.tzv 93 70 2 3"};
  EXPECT_EQ(feedback_.lines, Concat({pass1, pass2, {"progress C:\\out\\all.tzv 100 100 2 3"}}));
}

TEST_F(ConversionTest, WriterProgressReachesTheBatchBeingConverted) {
  stub_.ReportProgress(0.5f);
  EXPECT_TRUE(feedback_.lines.empty());
  stub_.SetExporter(1, "tzv");
  bool reported = false;
  feedback_.onProgress = [&](ImportBatch*) {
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

TEST_F(ConversionTest, ScanWithoutHandlerIsReportedAndSkipped) {
  stub_.SetExporter(1, "tzv");
  AddScans({u"C:\\scans\\x.plx", u"C:\\scans\\a.rmz", u"C:\\scans\\b.Rmz", u"rm", u"C:\\scans\\c.plx"});
  batch_.extractFilePaths();
  batch_.setIncludeFile(2, false);  // c.plx: not included, not reported
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  EXPECT_EQ(feedback_.Lines("error"), (Lines{"error C:\\scans\\b.Rmz 10 1 2",
                                             "error C:\\scans\\x.plx 10 3 2", "error rm 10 4 2"}));
  EXPECT_EQ(rmz_.reads, (std::vector<std::u16string>{u"C:\\scans\\a.rmz"}));
  EXPECT_EQ(Exported(), (Lines{"C:\\out\\all.tzv"}));
}

TEST_F(ConversionTest, CancelDuringProgressStopsAfterTheCurrentScan) {
  feedback_.onProgress = [](ImportBatch* batch) {
    if (U8(batch->_getCurrentFilename()) == "C:\\scans\\b.rmz") zt_formats::CancelBatchToRMZ(batch);
  };
  AddScans({u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz", u"C:\\scans\\c.rmz"});
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultCancelled);
  EXPECT_EQ(rmz_.reads, (std::vector<std::u16string>{u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz"}));
  EXPECT_EQ(feedback_.Lines("error"), (Lines{"error C:\\scans\\b.rmz 12 1 2"}));
  const Lines calls = Calls();
  EXPECT_EQ(calls.back(), "ztioAddCloudW(4,C:\\scans\\b.rmz)");
  EXPECT_TRUE(Exported().empty());
  // The next conversion starts uncancelled.
  feedback_.onProgress = nullptr;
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
  const char* report;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ConversionFailureTest : public ConversionTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConversionFailureTest, ReportedOnceAndReturned) {
  const FailureCase& c = GetParam();
  batch_.setBatchMode(c.mode);
  batch_.setOutputFilename(c.output);
  if (c.failing != nullptr) stub_.SetResult(c.failing, c.code);
  if (c.failRead) rmz_.failingScans.insert(u"C:\\scans\\a.rmz");
  AddScans({u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz"});
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), c.result);
  EXPECT_EQ(feedback_.Lines("error"), (Lines{c.report}));
  EXPECT_TRUE(Exported().empty());
}

const FailureCase kFailures[] = {
    {"Filtering", zt_formats::BatchModeCombined, u"C:\\out\\all.tzv", "ztioSpatialFiltering", 7, false, 7,
     "error  7 0 2"},
    {"Tolerance", zt_formats::BatchModeCombined, u"C:\\out\\all.tzv", "ztioSetCompressionTolerance", 8, false,
     8, "error  8 0 2"},
    {"Start", zt_formats::BatchModeCombined, u"C:\\out\\all.tzv", "ztioStartStreamW", 5, false, 5,
     "error  5 0 2"},
    {"Group", zt_formats::BatchModeCombined, u"C:\\out\\all.tzv", "ztioAddGroupW", 4, false, 4, "error  4 0 2"},
    {"End", zt_formats::BatchModeCombined, u"C:\\out\\all.tzv", "ztioEndStream", 6, false, 6,
     "error C:\\scans\\b.rmz 6 1 3"},
    {"Build", zt_formats::BatchModeCombined, u"C:\\out\\all.tzv", "ztioBuildRMZFile", 13, false, 13,
     "error C:\\scans\\b.rmz 13 1 3"},
    {"PerScanStart", zt_formats::BatchModePerScan, u"C:\\out\\*.tzv", "ztioStartStreamW", 5, false, 3,
     "error C:\\scans\\a.rmz 3 0 2"},
    {"PerScanBuild", zt_formats::BatchModePerScan, u"C:\\out\\*.tzv", "ztioBuildRMZFile", 13, false, 13,
     "error C:\\scans\\a.rmz 13 0 2"},
    {"Read", zt_formats::BatchModeCombined, u"C:\\out\\all.tzv", nullptr, 0, true, 6,
     "error C:\\scans\\a.rmz 6 0 2"},
    {"NoExporterForTheExtension", zt_formats::BatchModeCombined, u"C:\\out\\all.plx", nullptr, 0, false, 2,
     "error  2 0 2"},
    // No extension and no exporter chosen: the writer's default exporter is not loaded.
    {"NoExtension", zt_formats::BatchModeCombined, u"C:\\out\\all", nullptr, 0, false, 9, "error  9 0 2"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConversionFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ConversionTest, SingleImportFileMayBeAProject) {
  TestHandler project(u"prj");
  project.projects[u"C:\\scans\\site.prj"] = {u"C:\\scans\\b.rmz", u"C:\\scans\\a.rmz"};
  zt_formats::RegisterFileTypeHandler(&project);
  stub_.SetExporter(1, "tzv");
  batch_.addImportFile(u"C:\\scans\\site.prj");
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  EXPECT_EQ(rmz_.reads, (std::vector<std::u16string>{u"C:\\scans\\a.rmz", u"C:\\scans\\b.rmz"}));
  EXPECT_EQ(batch_.numImportFiles(), 2);

  // A scan is no project: it is added back, included, with its EPSG code.
  ImportBatch single(u"app");
  single.setOutputFilename(u"C:\\out\\one.tzv");
  single.addImportFileWithEPSGCode(u"C:\\scans\\c.rmz", 2056);
  single.setIncludeFile(0, false);
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&single), zt_formats::ResultSuccess);
  EXPECT_EQ(rmz_.projectCalls, (std::vector<std::u16string>{u"C:\\scans\\c.rmz"}));
  EXPECT_EQ(rmz_.reads.back(), u"C:\\scans\\c.rmz");
  EXPECT_EQ(single.getImportFileEPSGCode(0), 2056);
  EXPECT_TRUE(single.getIncludeFile(0));
}

TEST_F(ConversionTest, CreateBatchFromProjectArguments) {
  EXPECT_EQ(zt_formats::CreateBatchFromProject(nullptr, u"C:\\p.rmz"), zt_formats::ResultFailure);
  EXPECT_EQ(zt_formats::CreateBatchFromProject(&batch_, static_cast<const WChar*>(nullptr)),
            zt_formats::ResultFailure);
  EXPECT_EQ(zt_formats::CreateBatchFromProject(&batch_, u"b.rm"), zt_formats::ResultFailure);
  EXPECT_TRUE(rmz_.projectCalls.empty());
  EXPECT_EQ(zt_formats::CreateBatchFromProject(&batch_, u"a.rmz"), zt_formats::ResultFailure);
  EXPECT_EQ(zt_formats::CreateBatchFromProject(&batch_, u"C:\\p.plx"), zt_formats::ResultFailure);
  EXPECT_EQ(rmz_.projectCalls, (std::vector<std::u16string>{u"a.rmz"}));
  rmz_.projects[u"C:\\caf\u00e9.rmz"] = {u"C:\\scans\\a.rmz"};
  EXPECT_EQ(zt_formats::CreateBatchFromProject(&batch_, "C:\\caf\xc3\xa9.rmz"), zt_formats::ResultSuccess);
  EXPECT_EQ(batch_.numImportFiles(), 1);
}

TEST_F(ConversionTest, NullBatch) { EXPECT_EQ(zt_formats::ConvertBatchToRMZ(nullptr), zt_formats::ResultNoBatch); }

TEST_F(ConversionTest, OutputNamesTakeTheCurrentExportersExtension) {
  ASSERT_NE(zt_formats::BoundWriter().ztioSetExporterByExtension(u"TZV"), nullptr);
  batch_.setBatchMode(zt_formats::BatchModePerScan);
  struct Case {
    const char16_t* raw;
    const char* expected;
  };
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
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch), zt_formats::ResultFailure);
  EXPECT_EQ(feedback.lines, (Lines{"error  2 0 2"}));
}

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
  ImportBatch batch(u"app");
  batch.setOutputFilename(u"C:\\out\\all.tzv");
  batch.addImportFileWithEPSGCode(u"C:\\scans\\a.rmz", 2056);
  batch.addImportFileWithEPSGCode(u"C:\\scans\\b.rmz", 2056);
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch), zt_formats::ResultSuccess);
  EXPECT_EQ(rmz.reads.size(), 2u);
}

TEST(WriterBindingTest, SecondInitializeBindsAgain) {
  StubWriter stub;
  ASSERT_EQ(zt_formats::Initialize(), zt_formats::ResultSuccess);
  ASSERT_EQ(zt_formats::Initialize(), zt_formats::ResultSuccess);
  EXPECT_EQ(stub.Calls(), (Lines{"ztioSetProgressCallbackW(callback)", "ztioSetProgressCallbackW(callback)"}));
}

TEST(WriterBindingTest, WithoutInitializeNothingConverts) {
  RecordingFeedback feedback;
  ImportBatch batch(u"app");
  batch.setFeedbackObject(&feedback);
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch), zt_formats::ResultFailure);
  EXPECT_EQ(feedback.lines, (Lines{"error  2 0 2"}));
}

}  // namespace
