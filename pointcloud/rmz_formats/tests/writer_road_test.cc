// The driver over the real writer library and its recording test plug-in: the exporter calls of
// whole conversions, pass by pass, in each batch mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kovrane/platform/unicode.h>
#include <kovrane/rmz_formats/conversion.h>
#include "rmz_formats_testing/output_folder.h"
#include "rmz_formats_testing/recording_feedback.h"
#include "rmz_formats_testing/test_handler.h"
#include "writer_scenario.h"

namespace {

using rmz_formats_testing::RecordingFeedback;
using rmz_formats_testing::TestHandler;
using zt_formats::ImportBatch;
using Lines = std::vector<std::string>;

// A copy of "RMZWriterR02.dll" with the recording plug-in as a two-pass "tzv" exporter, loaded
// before Initialize so that the bare name finds it; an "rmz" handler; a batch of two scans.
class WriterRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scenario_.AddPlugin(writer_scenario::TestExporter("RecordingExporter.dll"), "Recording.dll");
    scenario_.WriteScript(
        "Recording.dll",
        "name PointCloudExporterRecording\nextension tzv\npasses 2\n" + ExtraScript());
    scenario_.Load();
    zt_formats::RegisterFileTypeHandler(&rmz_);
    ASSERT_EQ(zt_formats::Initialize(), zt_formats::ResultSuccess);
    feedback_.ShowFolderAs(platform::Utf16ToUtf8(out_.win()), "C:\\out");
    batch_.setFeedbackObject(&feedback_);
    SetOutput(u"C:\\out\\all.tzv");
    batch_.addImportFile(u"C:\\scans\\a.rmz");
    batch_.addImportFile(u"C:\\scans\\b.rmz");
  }
  virtual std::string ExtraScript() const { return ""; }
  void SetOutput(std::u16string_view name) {
    ASSERT_TRUE(batch_.setOutputFilename(out_.Out(name).c_str()));
  }
  // The exporter's calls, without points and the getters the writer asks while choosing.
  Lines Calls() const {
    Lines calls;
    for (const std::string& line : scenario_.Log("Recording.dll")) {
      const std::string operation = line.substr(0, line.find(' '));
      if (operation == "addPoint" || operation == "addNullPoint" ||
          operation.rfind("get", 0) == 0 || operation == "GetModule") {
        continue;
      }
      calls.push_back(out_.Shown(line));
    }
    return calls;
  }

  rmz_formats_testing::OutputFolder out_;
  writer_scenario::Scenario scenario_;
  TestHandler rmz_{u"rmz", zt_formats::FormatIDRMZ};
  RecordingFeedback feedback_;
  ImportBatch batch_{u"app"};
};

Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const Lines kPreamble = {
    "setMetaTag \"Audit.CreatorApp\" \"app\" -> 1",
    "spatialFiltering -1 1 -> 1",
    "setCompressionTolerance 0.001 -> 1",
};

Lines ScanInStream(const std::string& scan) {
  return {"setMetaTag \"Audit.ScanPaths\" \"" + scan + "\" -> 1",
          "addCloud 4 \"" + scan + "\" null 0 0 -> 1",
          "setMetaTag \"Audit.OriginalNumScans\" \"0\" -> 1"};
}

TEST_F(WriterRoadTest, CombinedModeRunsBothPassesOverAllScans) {
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  auto pass = [](int p) {
    return Concat({{"setPass " + std::to_string(p) + " -> true",
                    "startStream \"C:\\out\\all.tzv\" -> 1", "addGroup 0 \"Group\" -> 1"},
                   ScanInStream("C:\\scans\\a.rmz"),
                   ScanInStream("C:\\scans\\b.rmz"),
                   {"endStream -> 1"}});
  };
  EXPECT_EQ(Calls(), Concat({kPreamble, pass(1), pass(2), {"buildRMZFile -> 1"}}));
  EXPECT_EQ(scenario_.LogOf("Recording.dll", "addPoint").size(), 8u);
  ASSERT_EQ(batch_.numExportedFiles(), 1);
  EXPECT_EQ(out_.Shown(platform::Utf16ToUtf8(batch_.getExportedFilenameW(0))), "C:\\out\\all.tzv");
  EXPECT_TRUE(feedback_.Lines("error").empty());
}

TEST_F(WriterRoadTest, PerScanModeStreamsEachScanOncePerPass) {
  batch_.setBatchMode(zt_formats::BatchModePerScan);
  SetOutput(u"C:\\out\\*.tzv");
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  auto scan = [](const std::string& name) {
    Lines calls;
    for (int p = 1; p <= 2; ++p) {
      calls = Concat(
          {calls,
           {"setPass " + std::to_string(p) + " -> true",
            "startStream \"C:\\out\\" + name + ".tzv\" -> 1", "addGroup 0 \"Point Cloud\" -> 1"},
           ScanInStream("C:\\scans\\" + name + ".rmz"),
           {"endStream -> 1"}});
    }
    calls.push_back("buildRMZFile -> 1");
    return calls;
  };
  EXPECT_EQ(Calls(), Concat({kPreamble, scan("a"), scan("b")}));
  EXPECT_EQ(batch_.numExportedFiles(), 2);
}

TEST_F(WriterRoadTest, ReaderModeHandlerWritesEachScanPassByPass) {
  batch_.setBatchMode(zt_formats::BatchModePerScanByReader);
  SetOutput(u"C:\\out\\*.tzv");
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultSuccess);
  auto scan = [](const std::string& name, int index) {
    const std::string path = "C:\\scans\\" + name + ".rmz";
    Lines calls = {"setMetaTag \"Audit.ScanPaths\" \"" + path + "\" -> 1"};
    for (int p = 1; p <= 2; ++p) {
      calls =
          Concat({calls,
                  {"setPass " + std::to_string(p) + " -> true",
                   "startStream \"C:\\out\\" + name + "_" + std::to_string(index) + ".tzv\" -> 1",
                   "setCompressionTolerance 0.001 -> 1", "addGroup 0 \"" + name + "\" -> 1",
                   "addCloud 4 \"" + path + "\" null 0 0 -> 1", "endStream -> 1"}});
    }
    calls.push_back("buildRMZFile -> 1");
    calls.push_back("setMetaTag \"Audit.OriginalNumScans\" \"0\" -> 1");
    return calls;
  };
  EXPECT_EQ(Calls(), Concat({kPreamble, scan("a", 0), scan("b", 1)}));
  EXPECT_EQ(batch_.numExportedFiles(), 2);
}

TEST_F(WriterRoadTest, NoExtensionAndNoExporterGivesTheWritersCode) {
  SetOutput(u"C:\\out\\all");
  // The writer's default exporter is not loaded: the first selecting call answers 9.
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), 9);
  EXPECT_EQ(feedback_.Lines("error"), (Lines{"error  9 0 2"}));
  EXPECT_TRUE(Calls().empty());
}

// The exporter fails the end of the first pass.
class FailingEndTest : public WriterRoadTest {
 protected:
  std::string ExtraScript() const override { return "answer endStream#1 2 disk full\n"; }
};

TEST_F(FailingEndTest, ExporterCodeIsReportedWithTheWritePhase) {
  EXPECT_EQ(zt_formats::ConvertBatchToRMZ(&batch_), zt_formats::ResultFailure);
  EXPECT_EQ(feedback_.Lines("error"), (Lines{"error C:\\scans\\b.rmz 2 1 3"}));
  const Lines calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "endStream -> 2");
  EXPECT_EQ(calls.back(), "discardStream -> 1");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "setPass 2 -> true"), 0);
  EXPECT_EQ(batch_.numExportedFiles(), 0);
}

}  // namespace
