/*
 * Checks how a batch builds the name of an output file from the raw output name, the scan's base
 * name and the batch mode, and how it reports progress, errors and cancellation. Names are
 * returned in a buffer shared by all batches, so a result lasts only until the next call. The
 * progress tests use a recording feedback object that turns each report into a line of text. Those
 * lines depend on the file's share and the starting total set before the first report.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <kovrane/platform/unicode.h>
#include <kovrane/rmz_formats/import_batch.h>
#include "rmz_formats_testing/recording_feedback.h"
#include "test_support/text.h"

namespace {

using zt_formats::BatchMode;
using zt_formats::ImportBatch;
using Lines = std::vector<std::string>;

using test_support::U8;

// No writer is bound here, so a raw name without an extension of its own gets none.
TEST(OutputNamingTest, NamesForEachForm) {
  // The index counts only in the by-reader mode, where it is added at the very end of the name,
  // and a negative one adds nothing.
  struct Case {
    BatchMode mode;
    const char16_t* raw;
    int index;
    const char* expected;
  };
  // The raw name is a folder unless a dot follows its last separator. Otherwise a star in the last
  // part is replaced by the scan's name, and without a star the scan's name is appended after an
  // underscore. A combined batch uses no scan name: a star just vanishes, and a folder yields no
  // name at all. An extension such as "xy" or "my tzv" is dropped, leaving the bare dot, while
  // "tzvx" is kept. A folder holding a backslash anywhere is joined with a backslash, and one with
  // slashes only is joined with a slash.
  const Case cases[] = {
      // Folder form.
      {zt_formats::BatchModePerScan, u"C:\\out", 0, "C:\\out\\site1."},
      {zt_formats::BatchModePerScanByReader, u"C:\\out", 3, "C:\\out\\site1_3."},
      {zt_formats::BatchModePerScanByReader, u"C:\\out", -1, "C:\\out\\site1."},
      {zt_formats::BatchModeCombined, u"C:\\out", 2, "(null)"},
      {zt_formats::BatchModePerScan, u"C:\\out.d\\sub", 0, "C:\\out.d\\sub\\site1."},
      {zt_formats::BatchModePerScan, u"out.tzv", 0, "out.tzv\\site1.tzv"},
      {zt_formats::BatchModePerScan, u"", 0, "\\site1."},
      {zt_formats::BatchModeCombined, u"", 0, "(null)"},
      // Plain form.
      {zt_formats::BatchModePerScan, u"C:\\out\\merged.tzv", 4, "C:\\out\\merged_site1.tzv"},
      {zt_formats::BatchModePerScanByReader, u"C:\\out\\merged.tzv", 4,
       "C:\\out\\merged_site1_4.tzv"},
      {zt_formats::BatchModeCombined, u"C:\\out\\merged.tzv", 4, "C:\\out\\merged.tzv"},
      {zt_formats::BatchModePerScan, u"C:\\out\\merged.xy", 0, "C:\\out\\merged_site1."},
      {zt_formats::BatchModePerScan, u"C:\\out\\merged.b.tzvx", 0, "C:\\out\\merged.b_site1.tzvx"},
      {zt_formats::BatchModePerScan, u"C:\\out\\my merged.my tzv", 0, "C:\\out\\my merged_site1."},
      // Star form.
      {zt_formats::BatchModePerScan, u"C:\\out\\*.tzv", 0, "C:\\out\\site1.tzv"},
      {zt_formats::BatchModePerScan, u"C:\\out\\conv_*.tzv", 0, "C:\\out\\conv_site1.tzv"},
      {zt_formats::BatchModePerScanByReader, u"C:\\out\\conv_*_raw.tzv", 7,
       "C:\\out\\conv_site1_raw_7.tzv"},
      {zt_formats::BatchModeCombined, u"C:\\out\\conv_*.tzv", 0, "C:\\out\\conv_.tzv"},
      {zt_formats::BatchModePerScan, u"*x\\a.tzv", 0, "*x\\a_site1.tzv"},
      // POSIX names: a slash separates as a backslash does; a folder of slashes alone is joined
      // with one.
      {zt_formats::BatchModeCombined, u"/srv/out/merged.tzv", 0, "/srv/out/merged.tzv"},
      {zt_formats::BatchModePerScan, u"/srv/out/merged.tzv", 0, "/srv/out/merged_site1.tzv"},
      {zt_formats::BatchModeCombined, u"C:/srv/merged.tzv", 0, "C:/srv/merged.tzv"},
      {zt_formats::BatchModePerScan, u"/srv/out", 0, "/srv/out/site1."},
      {zt_formats::BatchModePerScan, u"/srv/out.d/sub", 0, "/srv/out.d/sub/site1."},
      {zt_formats::BatchModePerScan, u"C:\\srv/out", 0, "C:\\srv/out\\site1."},
      {zt_formats::BatchModePerScan, u"/srv/out/*.tzv", 0, "/srv/out/site1.tzv"},
  };
  for (const auto& c : cases) {
    ImportBatch batch(u"app");
    batch.setBatchMode(c.mode);
    batch.setOutputFilename(c.raw);
    EXPECT_EQ(U8(batch._getOutputFilename(u"C:\\scans\\site1.rmz", c.index)), c.expected)
        << U8(c.raw) << " mode " << c.mode << " index " << c.index;
    // A scan named by its POSIX path gives the same base name.
    EXPECT_EQ(U8(batch._getOutputFilename(u"/scans/site1.rmz", c.index)), c.expected)
        << U8(c.raw) << " mode " << c.mode << " index " << c.index;
  }
}

TEST(OutputNamingTest, BaseNamesAndFolderTest) {
  ImportBatch batch(u"app");
  struct Case {
    const char16_t* path;
    const char* base;
  };
  // Only the last extension is removed, so "scan.x.rmz" gives "scan.x", and a dot in a folder name
  // does not count. A path that ends in a separator has no base name.
  const Case cases[] = {{u"C:\\scans\\site 1.rmz", "site 1"},
                        {u"C:\\a.b\\scan", "scan"},
                        {u"scan.x.rmz", "scan.x"},
                        {u"C:\\scans\\", ""},
                        {u".rmz", ""},
                        {u"", ""},
                        {u"/scans/site 1.rmz", "site 1"},
                        {u"/a.b/scan", "scan"}};
  for (const auto& c : cases)
    EXPECT_EQ(U8(batch._getStrippedFilename(c.path)), c.base) << U8(c.path);
  EXPECT_EQ(U8(batch._getStrippedFilename(nullptr)), "");

  struct Folder {
    const char16_t* raw;
    bool folder;
  };
  // "out.tzv" counts as a folder because it has no separator, although it looks like a file name.
  // A dot in a parent folder does not make the last part a file.
  const Folder folders[] = {{u"", true},
                            {u"C:\\out", true},
                            {u"out.tzv", true},
                            {u"C:\\a.b\\out", true},
                            {u"C:\\out\\a.tzv", false},
                            {u"/out/a.tzv", false},
                            {u"C:/out/a.tzv", false},
                            {u"/a.b/out", true}};
  for (const auto& f : folders) {
    batch.setOutputFilename(f.raw);
    EXPECT_EQ(batch._isOutputFileADirectory(), f.folder) << U8(f.raw);
  }
}

TEST(OutputNamingTest, SharedBuffersAreOverwrittenAndGrow) {
  ImportBatch batch(u"app");
  batch.setBatchMode(zt_formats::BatchModePerScan);
  // The folder has 503 units, within the 511 allowed, and the full name comes to 503 + 1 + 600 + 1
  // = 1105 units, so the buffer has to hold far more than a stored text can.
  const std::u16string longFolder = u"C:\\" + std::u16string(500, u'f');
  batch.setOutputFilename(longFolder.c_str());
  const std::u16string longScan = u"C:\\scans\\" + std::u16string(600, u's') + u".rmz";
  const WChar* first = batch._getOutputFilename(longScan.c_str(), 0);
  EXPECT_EQ(std::u16string(first), longFolder + u"\\" + std::u16string(600, u's') + u".");
  ImportBatch other(u"app");
  other.setBatchMode(zt_formats::BatchModePerScan);
  other.setOutputFilename(u"C:\\b");
  // Another batch returns the same pointer and overwrites the first result. A caller that needs a
  // name for longer must copy it before the next call.
  EXPECT_EQ(other._getOutputFilename(u"x.rmz", 0), first);
  EXPECT_EQ(U8(first), "C:\\b\\x.");
}

// Reports of a batch with share 35 per file, 35 at file start.
class ProgressTest : public ::testing::Test {
 protected:
  // The total set here is the point from which this file's share is counted, so reading moves it
  // from 35 to at most 35 + 35 = 70.
  void SetUp() override {
    batch_.setFeedbackObject(&feedback_);
    batch_._setReadPhasePercentagePerFile(35);
    batch_._setTotalProgressPercentage(35);
    batch_._setCurrentFilename(u"C:\\scans\\b.rmz");
    batch_._setCurrentOutputFilename(u"C:\\out\\all.tzv");
    batch_._setCurrentFileIndex(1);
  }
  ImportBatch batch_{u"app"};
  rmz_formats_testing::RecordingFeedback feedback_;
};

TEST_F(ProgressTest, ReadProgressNeverDecreases) {
  // A recorded line gives the name, total, percentage, file index and phase, 2 for reading and 3
  // for writing. 50 percent gives 35 + 17.5, cut to 52; 20 percent would give 42, so the total
  // stays at 52. 150 is limited to 100 and gives 70, and -5 is reported as 0 with the total still
  // at 70.
  for (int percent : {50, 20, 150, -5}) batch_._progress(percent);
  EXPECT_EQ(feedback_.lines,
            (Lines{"progress C:\\scans\\b.rmz 52 50 1 2", "progress C:\\scans\\b.rmz 52 20 1 2",
                   "progress C:\\scans\\b.rmz 70 100 1 2", "progress C:\\scans\\b.rmz 70 0 1 2"}));
  // A new conversion starts the total again.
  batch_._initializeConvert();
  // Setting the total to 0 moves the starting point as well, so 10 percent of the share of 35 is
  // 3.5, reported as 3. The file index is not reset and is still 1.
  batch_._setTotalProgressPercentage(0);
  batch_._progress(10);
  EXPECT_EQ(feedback_.lines.back(), "progress C:\\scans\\b.rmz 3 10 1 2");
}

TEST_F(ProgressTest, WriteProgressAndDirectReports) {
  batch_._setTotalProgressPercentage(70);
  // Writing adds the whole share whatever the percentage: 70 + 35 is limited to 100, and from 0
  // both -3 and 40 report 35. The second report does not add the share again.
  batch_._progressWrite(100);
  batch_._setTotalProgressPercentage(0);
  batch_._progressWrite(-3);
  batch_._progressWrite(40);
  // The largest int shows that adding the share does not overflow and that the total is still
  // limited to 100.
  batch_._setTotalProgressPercentage(std::numeric_limits<int>::max());
  batch_._progressWrite(10);
  // The direct forms pass their numbers on unchanged and ignore the state of the batch; only the
  // phase is filled in.
  batch_._progressDirect(u"x.rmz", 5, 6, 7);
  batch_._progressWriteDirect(u"y.tzv", 8, 9, 10);
  batch_._error(zt_formats::ResultUnsupportedFormat, zt_formats::ConvertPhaseRead);
  // A result code given as a bare number is passed on as it is. Errors name the scan being read,
  // even in the write phase.
  batch_._error(static_cast<zt_formats::Result>(9), zt_formats::ConvertPhaseWrite);
  EXPECT_EQ(feedback_.lines,
            (Lines{"progress C:\\out\\all.tzv 100 100 1 3", "progress C:\\out\\all.tzv 35 0 1 3",
                   "progress C:\\out\\all.tzv 35 40 1 3", "progress C:\\out\\all.tzv 100 10 1 3",
                   "progress x.rmz 5 6 7 2", "progress y.tzv 8 9 10 3",
                   "error C:\\scans\\b.rmz 10 1 2", "error C:\\scans\\b.rmz 9 1 3"}));
}

TEST_F(ProgressTest, WithoutFeedbackReportsAreDropped) {
  batch_.setFeedbackObject(nullptr);
  batch_._progress(50);
  batch_._progressWrite(50);
  batch_._error(zt_formats::ResultFailure, zt_formats::ConvertPhaseLoad);
  EXPECT_TRUE(feedback_.lines.empty());
}

TEST(CancelTest, CancelSetsTheFlagUntilTheNextConversion) {
  // The result is the same with no batch to cancel, so it does not tell whether a flag was set.
  EXPECT_EQ(zt_formats::CancelBatchToRMZ(nullptr), zt_formats::ResultCancelled);
  ImportBatch batch(u"app");
  EXPECT_EQ(zt_formats::CancelBatchToRMZ(&batch), zt_formats::ResultCancelled);
  EXPECT_TRUE(batch._getCancel());
  EXPECT_EQ(zt_formats::CancelBatchToRMZ(&batch), zt_formats::ResultCancelled);
  EXPECT_TRUE(batch._getCancel());
  // The flag lasts until the next conversion is initialized, so a cancel made before that point
  // has no effect on it.
  batch._initializeConvert();
  EXPECT_FALSE(batch._getCancel());
}

}  // namespace
