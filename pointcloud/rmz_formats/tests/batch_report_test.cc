/*
 * Checks the text report that ImportBatch::_write makes of a batch's settings and file lists. Each
 * test fills a batch and has it write into a ScanFolder; where a report is due, the file is read
 * back and compared line by line. Labels and tabs are compared exactly, so a change of spacing in
 * the report shows up here as well as a changed value.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <kovrane/rmz_formats/import_batch.h>
#include "rmz_scans_testing/scan_folder.h"

namespace {

using zt_formats::ImportBatch;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(BatchReportTest, ReportLineByLine) {
  rmz_scans_testing::ScanFolder folder;
  ImportBatch batch(u"app");
  batch.addImportFile(u"C:\\scans\\a.rmz");
  batch.addImportFile(u"C:\\scans\\caf\u00e9.rmz");
  batch._addExportedFile(u"C:\\out\\all.tzv");
  batch.setBatchMode(zt_formats::BatchModePerScan);
  batch.setCombineClouds(true);
  batch.setSpatialFiltering(0.25f);
  batch.setUnitsPerMeter(1000.0);
  batch.setNumScans(2);
  ASSERT_TRUE(batch._write(folder.Utf8("report.txt").c_str(), u"Batch \u00e9 1"));
  const std::vector<std::string> expected = {
      "Batch \xc3\xa9 1",
      "",
      "numImportFiles()\t\t\t2",
      "\tFile: C:\\scans\\a.rmz",
      "\tFile: C:\\scans\\caf\xc3\xa9.rmz",
      "numExportedFiles()\t\t\t1",
      "\tFile: C:\\out\\all.tzv",
      "getBatchMode()\t\t\t2",
      "getMinimumScanToImport()\t\t\t16",
      "getCombineClouds()\t\t\t1",
      "getCompressionTolerance()\t\t0.001",
      "getGenerateNormals()\t\t\t0",
      "getIncludeIntensity()\t\t\t1",
      "getIncludeRGB()\t\t\t1",
      "getNormalizeIntensities()0",
      "getSpatialFiltering()0.25",
      "getUnitsPerMeter()1000",
      "getNumScans()2",
  };
  const std::string text = folder.Read("report.txt");
  EXPECT_EQ(SplitLines(text), expected);
  // SplitLines gives the same lines with or without a final newline, so the newline at the end is
  // checked on the raw text.
  EXPECT_EQ(text.back(), '\n');
}

TEST(BatchReportTest, NoHeaderAndEmptyLists) {
  rmz_scans_testing::ScanFolder folder;
  ImportBatch batch(u"app");
  batch.setCompressionTolerance(0.0f);
  ASSERT_TRUE(batch._write(folder.Utf8("plain.txt").c_str(), nullptr));
  const std::vector<std::string> lines = SplitLines(folder.Read("plain.txt"));
  // The 18 lines of the full report above, less its header and three file lines. The blank line
  // that follows a header stays, and comes first.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "numImportFiles()\t\t\t0");
  EXPECT_EQ(lines[2], "numExportedFiles()\t\t\t0");
  EXPECT_EQ(lines[3], "getBatchMode()\t\t\t3");
  EXPECT_EQ(lines[6], "getCompressionTolerance()\t\t0");
  EXPECT_EQ(lines[11], "getSpatialFiltering()-1");
}

TEST(BatchReportTest, NoFileNoReport) {
  rmz_scans_testing::ScanFolder folder;
  ImportBatch batch(u"app");
  EXPECT_FALSE(batch._write(nullptr, u"header"));
  // The folder in this name does not exist: _write has to fail without creating it, which the
  // emptiness check below shows.
  EXPECT_FALSE(batch._write(folder.Utf8("missing\\report.txt").c_str(), u"header"));
  EXPECT_TRUE(std::filesystem::is_empty(folder.host()));
}

}  // namespace
