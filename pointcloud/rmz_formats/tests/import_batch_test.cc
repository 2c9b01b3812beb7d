/*
 * Checks the batch object that holds an import job: its settings, its list of files to import, the
 * names of files exported and the progress state of a running conversion. Setters are called with
 * fitting, oversized, null and malformed values, and the getters then show whether the old value
 * was kept, emptied or replaced. The same is done for the records a batch contains, one per scan
 * and one each for the text and RSP options. Most tests need only a batch of their own, but the
 * 32-bit folder also depends on which modules are loaded in the process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include <kovrane/rmz_formats/import_batch.h>
#include "rmz_scans_testing/scan_folder.h"
#include "test_support/text.h"

namespace {

using zt_formats::ImportBatch;
using zt_formats::ScanInfo;

using test_support::U8;

// These values are what a caller gets without setting anything, so changing one of them alters the
// result of existing imports.
TEST(ImportBatchTest, NewBatchDefaults) {
  ImportBatch batch(u"Host App");
  EXPECT_FLOAT_EQ(batch.getCompressionTolerance(), 0.001f);
  EXPECT_FALSE(batch.useAutoCompressTolerance());
  EXPECT_FLOAT_EQ(batch.getSpatialFiltering(), -1.0f);
  EXPECT_FALSE(batch.getGenerateNormals());
  EXPECT_TRUE(batch.getIncludeIntensity());
  EXPECT_TRUE(batch.getIncludeRGB());
  EXPECT_TRUE(batch.getIncludeNormals());
  EXPECT_FALSE(batch.getIncludeClassification());
  EXPECT_FALSE(batch.getCombineClouds());
  EXPECT_FALSE(batch.getNormalizeIntensities());
  EXPECT_EQ(batch.getMinimumScanToImport(), 16);
  EXPECT_EQ(batch.getUnitsPerMeter(), 1.0);
  EXPECT_EQ(batch.get8BitColour(), zt_formats::ColorBit16);
  EXPECT_EQ(batch.getBatchMode(), zt_formats::BatchModeCombined);
  EXPECT_EQ(batch._getFeedbackCount(), 50000u);
  EXPECT_EQ(batch.getPointsFilterCallback(), nullptr);
  EXPECT_EQ(batch.getNumScans(), 0);
  EXPECT_EQ(U8(batch._getApplicationName()), "Host App");
  EXPECT_EQ(U8(batch._getRawOutputFilename()), "");
  // The folder is null only while none was set and no loaded module supplies one.
  // ThirtyTwoBitFolderFromALoadedModule shows a new batch with a folder, so this check needs a
  // process in which that module is not loaded.
  EXPECT_EQ(batch.get32BitRmzFormatsFolder(), nullptr);
  EXPECT_EQ(batch.numImportFiles(), 0);
  EXPECT_EQ(batch.numExportedFiles(), 0);
  EXPECT_FALSE(batch._getCancel());
  EXPECT_EQ(U8(batch._getCurrentFilename()), "");
  EXPECT_EQ(batch._getCurrentFileIndex(), 0);
  EXPECT_EQ(batch._getTotalProgressPercentage(), 0);
  EXPECT_EQ(batch._getReadPhasePercentagePerFile(), 0);

  const zt_formats::GenericAsciiOpt& ascii = batch.genericAsciiSettings();
  // Columns start at 500, which is also the value that reset() restores in OptionRecords.
  EXPECT_EQ(ascii.xColumn, 500);
  EXPECT_EQ(ascii.classificationColumn, 500);
  EXPECT_EQ(ascii.spareColumns[4], 500);
  EXPECT_EQ(ascii.intensityMaximum, 1.0f);
  EXPECT_EQ(ascii.intensityMinimum, 0.0f);
  EXPECT_EQ(ascii.colourMaximum, 255.0f);
  EXPECT_EQ(ascii.colourMinimum, 0.0f);
  EXPECT_EQ(batch.RSPSettings().getDataSource(), 0);
  EXPECT_EQ(batch.RSPSettings().getIntensitySource(), 0);
  EXPECT_EQ(batch.RSPSettings().getReflectanceScale(), 500.0);
}

TEST(ImportBatchTest, ToleranceAndUnitsStorageRules) {
  ImportBatch batch(u"app");
  batch.useAutoCompressTolerance(true);
  // Setting a tolerance has two effects: the tiny value is stored as 0, and the automatic
  // tolerance switched on just before is switched off again.
  batch.setCompressionTolerance(0.0000005f);
  EXPECT_EQ(batch.getCompressionTolerance(), 0.0f);
  EXPECT_FALSE(batch.useAutoCompressTolerance());
  // A negative tolerance is stored as 0 too; the earlier value is not kept.
  batch.setCompressionTolerance(-2.0f);
  EXPECT_EQ(batch.getCompressionTolerance(), 0.0f);
  batch.setCompressionTolerance(0.02f);
  EXPECT_FLOAT_EQ(batch.getCompressionTolerance(), 0.02f);

  struct Case {
    double set;
    double get;
  };
  // Zero, negative and very large values fall back to 1.0 instead of keeping the last good value,
  // while 1000 and 0.5 are stored as given. The order matters: 1000 comes first, so a setter that
  // merely ignored 0 would leave 1000 and fail.
  const Case cases[] = {{1000.0, 1000.0}, {0.0, 1.0}, {-5.0, 1.0}, {0.5, 0.5}, {1e9, 1.0}};
  for (const auto& c : cases) {
    batch.setUnitsPerMeter(c.set);
    EXPECT_DOUBLE_EQ(batch.getUnitsPerMeter(), c.get) << c.set;
  }
}

TEST(ImportBatchTest, TextsOfAtMost511Characters) {
  // The longest text allowed has 511 units, which with its terminator makes 512.
  const std::u16string fits(511, u'x');
  const std::u16string tooLong(512, u'y');
  // A constructor cannot report a refusal, so a name that is too long simply leaves the batch with
  // an empty one.
  ImportBatch batch(tooLong.c_str());
  EXPECT_EQ(U8(batch._getApplicationName()), "");

  EXPECT_TRUE(batch._setApplicationName(fits.c_str()));
  // A refused name returns false and leaves the previous one in place, as the next check shows.
  // The output filename follows the same rule.
  EXPECT_FALSE(batch._setApplicationName(tooLong.c_str()));
  EXPECT_EQ(batch._getApplicationName(), fits);

  EXPECT_TRUE(batch.setOutputFilename(u"C:\\out\\all.tzv"));
  EXPECT_FALSE(batch.setOutputFilename(tooLong.c_str()));
  EXPECT_EQ(U8(batch._getRawOutputFilename()), "C:\\out\\all.tzv");
  // The char overload reads UTF-8: the bytes C3 A9 become the single unit U+00E9.
  EXPECT_TRUE(batch.setOutputFilename("C:\\out\\caf\xc3\xa9.tzv"));
  EXPECT_EQ(std::u16string(batch._getRawOutputFilename()), u"C:\\out\\caf\u00e9.tzv");

  // The current names are emptied by a text that does not fit.
  batch._setCurrentFilename(u"C:\\scans\\a.rmz");
  batch._setCurrentFilename(tooLong.c_str());
  EXPECT_EQ(U8(batch._getCurrentFilename()), "");
  batch._setCurrentOutputFilename(fits.c_str());
  EXPECT_EQ(batch._getCurrentOutputFilename(), fits);

  // The 32-bit folder gets its "\" and must fit with it.
  batch.set32BitRmzFormatsFolder(u"D:\\formats");
  EXPECT_EQ(U8(batch.get32BitRmzFormatsFolder()), "D:\\formats\\");
  // A folder that already ends in a backslash gets no second one.
  batch.set32BitRmzFormatsFolder(u"E:\\other\\");
  EXPECT_EQ(U8(batch.get32BitRmzFormatsFolder()), "E:\\other\\");
  // With the added backslash the 511 units would become 512, so the folder is refused. Null is
  // ignored as well, and the folder set before survives both calls.
  batch.set32BitRmzFormatsFolder(fits.c_str());
  batch.set32BitRmzFormatsFolder(nullptr);
  EXPECT_EQ(U8(batch.get32BitRmzFormatsFolder()), "E:\\other\\");
  // 510 units plus the backslash make exactly 511, the longest folder that fits.
  batch.set32BitRmzFormatsFolder(std::u16string(510, u'z').c_str());
  EXPECT_EQ(std::u16string(batch.get32BitRmzFormatsFolder()), std::u16string(510, u'z') + u"\\");
}

// Texts are read only up to their bound, so a text without its terminator is refused before it
// is read past its end (the sanitizer build would catch a read beyond the buffers below), and a
// path holding a lone surrogate, which no file name can carry, is refused too.
TEST(ImportBatchTest, TextsAreReadOnlyUpToTheirBound) {
  // 40000 units exceed both bounds in use, 511 for the texts of a batch and 32767 for paths.
  const std::vector<char16_t> unterminated(40000, u'x');  // no terminator anywhere
  const std::vector<char> unterminatedA(40000, 'x');
  const std::u16string huge(1000000, u'y');
  const std::u16string lone = u"C:\\out\\a\xD800.tzv";
  ImportBatch batch(unterminated.data());
  EXPECT_EQ(U8(batch._getApplicationName()), "");
  EXPECT_FALSE(batch._setApplicationName(unterminated.data()));
  EXPECT_FALSE(batch.setOutputFilename(unterminated.data()));
  EXPECT_FALSE(batch.setOutputFilename(unterminatedA.data()));
  EXPECT_FALSE(batch.setOutputFilename(lone.c_str()));
  EXPECT_EQ(U8(batch._getRawOutputFilename()), "");
  batch.set32BitRmzFormatsFolder(unterminated.data());
  EXPECT_EQ(batch.get32BitRmzFormatsFolder(), nullptr);
  batch._setCurrentFilename(unterminated.data());
  EXPECT_EQ(U8(batch._getCurrentFilename()), "");

  // Import files and search paths: refused, each with one short line.
  testing::internal::CaptureStderr();
  // The first three are refused for their length and the fourth for its surrogate. The huge text
  // does have a terminator, but far beyond the bound.
  batch.addImportFile(unterminated.data());
  batch.addImportFile(unterminatedA.data());
  batch.addImportFile(huge.c_str());
  batch.addImportFile(lone.c_str());
  batch.addSearchPath(unterminated.data());
  batch.addSearchPath(unterminatedA.data());
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(batch.numImportFiles(), 0);
  EXPECT_EQ(batch.extractFilePaths(), 0);
  // Four import files and two search paths were refused, which makes six lines.
  EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 6) << told;
  EXPECT_NE(told.find("RMZFormatsR02: ImportBatch::addImportFile: the path is refused: it has more "
                      "than 32767 units\n"),
            std::string::npos);
  EXPECT_NE(told.find("RMZFormatsR02: ImportBatch::addImportFile: the path is refused: it holds a "
                      "lone surrogate"),
            std::string::npos);
  EXPECT_LT(told.size(), 1000u);  // the refusal does not repeat the text

  ScanInfo scan;
  scan.setFilename(u"C:\\scans\\a.rmz");
  // Captured only to keep the refusals out of the test output. GoogleTest allows one capture of
  // stderr at a time, so the earlier one had to be read first.
  testing::internal::CaptureStderr();
  scan.setFilename(unterminated.data());
  scan.setFilename(unterminatedA.data());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(U8(scan.getFilename()), "C:\\scans\\a.rmz");
  // Each function refuses in its own way: a null name here, an empty base name next, and false
  // from _write.
  EXPECT_EQ(batch._getOutputFilename(unterminated.data(), 0), nullptr);
  EXPECT_EQ(U8(batch._getStrippedFilename(unterminated.data())), "");
  EXPECT_FALSE(batch._write(unterminatedA.data(), u"header"));

  // Up to the bound, a path is taken.
  const std::u16string longest = u"C:\\" + std::u16string(32764, u'p');
  // The three units of "C:\" and 32764 more make 32767, the greatest length accepted.
  batch.addImportFile(longest.c_str());
  EXPECT_EQ(batch.numImportFiles(), 1);
}

TEST(ImportBatchTest, ThirtyTwoBitFolderFromALoadedModule) {
  rmz_scans_testing::ScanFolder folder;
  // The library is copied under the module name RmzFormats.dll. The copy uses the host path and
  // the load uses the Windows path of the same file.
  std::filesystem::copy_file(KOVRANE_TEST_LIBRARY, folder.host() / "RmzFormats.dll");
  ASSERT_NE(platform::LoadLibrary(folder.Windows("RmzFormats.dll")), nullptr);
  // The batch is created after the load and has had no folder set, so the folder it reports comes
  // from the loaded module.
  ImportBatch batch(u"app");
  EXPECT_EQ(U8(batch.get32BitRmzFormatsFolder()),
            "C:\\Program Files (x86)\\Kovrane\\Vextrel32Ext\\");
}

TEST(ImportBatchTest, ImportFilesByIndex) {
  ImportBatch batch(u"app");
  batch.addImportFile(u"C:\\scans\\a.rmz");
  batch.addImportFile("C:\\scans\\b\xc3\xa9.rmz");
  batch.addImportFileWithEPSGCode(u"C:\\scans\\c.rmz", 2056);
  // Null still adds an entry, with an empty name at index 3, whereas a text that is too long adds
  // none. The cast is needed to choose between the two overloads.
  batch.addImportFile(static_cast<const WChar*>(nullptr));
  ASSERT_EQ(batch.numImportFiles(), 4);
  EXPECT_EQ(std::u16string(batch.getImportFilename(1)), u"C:\\scans\\b\u00e9.rmz");
  EXPECT_EQ(U8(batch.getImportFilename(3)), "");
  // -1 means that no EPSG code was given. It is also the answer for an index outside the list, so
  // it does not tell the two cases apart.
  EXPECT_EQ(batch.getImportFileEPSGCode(0), -1);
  EXPECT_EQ(batch.getImportFileEPSGCode(2), 2056);
  EXPECT_TRUE(batch.getIncludeFile(2));
  batch.setIncludeFile(2, false);
  EXPECT_FALSE(batch.getIncludeFile(2));
  // Three elements are sampled to show the identity matrix: the first and last of the diagonal are
  // 1, and the one beside the first is 0.
  const double* m = batch._getScanInfo(0)->getMatrix()->data();
  EXPECT_EQ(m[0], 1.0);
  EXPECT_EQ(m[1], 0.0);
  EXPECT_EQ(m[15], 1.0);

  for (int outside : {-1, 4}) {
    EXPECT_EQ(batch.getImportFilename(outside), nullptr);
    EXPECT_EQ(batch.getImportFileEPSGCode(outside), -1);
    EXPECT_FALSE(batch.getIncludeFile(outside));
    // Writing to an index outside the list is ignored.
    batch.setIncludeFile(outside, true);
  }
  EXPECT_EQ(batch._getScanInfo(4), nullptr);
  batch.removeImportFiles();
  EXPECT_EQ(batch.numImportFiles(), 0);
}

TEST(ImportBatchTest, DuplicatesRemovedKeepingTheFirst) {
  ImportBatch batch(u"app");
  batch.addImportFile(u"C:\\scans\\b.rmz");
  batch.addImportFile(u"C:\\scans\\a.rmz");
  batch.addImportFileWithEPSGCode(u"C:\\scans\\b.rmz", 2056);
  batch.addImportFile(u"C:\\scans\\B.rmz");
  batch.addImportFile(u"C:\\scans\\a.rm");
  // extractFilePaths sorts the list and drops repeated names, so indices held from before the call
  // no longer fit. Five entries become four: "B.rmz" comes first because B is 0x42 and a is 0x61,
  // "a.rm" precedes "a.rmz" as its prefix, and B and b stay separate because case counts.
  EXPECT_EQ(batch.extractFilePaths(), 4);
  EXPECT_EQ(U8(batch.getImportFilename(0)), "C:\\scans\\B.rmz");
  EXPECT_EQ(U8(batch.getImportFilename(1)), "C:\\scans\\a.rm");
  EXPECT_EQ(U8(batch.getImportFilename(2)), "C:\\scans\\a.rmz");
  EXPECT_EQ(U8(batch.getImportFilename(3)), "C:\\scans\\b.rmz");
  // The second "b.rmz" carried code 2056; -1 proves that the entry added first is the one kept.
  EXPECT_EQ(batch.getImportFileEPSGCode(3), -1);
}

TEST(ImportBatchTest, ScanInfoRecord) {
  ScanInfo scan;
  EXPECT_EQ(U8(scan.getFilename()), "");
  EXPECT_FALSE(scan.getIncluded());
  EXPECT_EQ(scan.getEPSGCode(), -1);
  scan.setFilename(u"C:\\a.rmz");
  // Null leaves the name of a record unchanged, unlike addImportFile, where it creates an entry
  // with an empty name.
  scan.setFilename(static_cast<const WChar*>(nullptr));
  scan.setFilename(static_cast<const char*>(nullptr));
  EXPECT_EQ(U8(scan.getFilename()), "C:\\a.rmz");
  double values[16];
  for (int i = 0; i < 16; ++i) values[i] = i;
  scan.setMatrix(values);
  // The sixteen values are stored row by row, so row 1, column 2 holds value 1 * 4 + 2 = 6.
  EXPECT_EQ((*scan.getMatrix())(1, 2), 6.0);
  ScanInfo copy(scan);
  EXPECT_EQ((*copy.getMatrix())(3, 3), 15.0);

  // Code-unit order, a proper prefix first; non-ASCII units after ASCII ones.
  auto less = [](const char16_t* a, const char16_t* b) {
    ScanInfo x, y;
    x.setFilename(a);
    y.setFilename(b);
    return x < y;
  };
  EXPECT_TRUE(less(u"ab", u"abc"));
  EXPECT_FALSE(less(u"abc", u"ab"));
  EXPECT_TRUE(less(u"B", u"a"));
  EXPECT_TRUE(less(u"z", u"\u00e9"));
  // Equal names must not compare as less, since sorting needs a strict order.
  EXPECT_FALSE(less(u"a", u"a"));
}

TEST(ImportBatchTest, CopiesOwnTheirLists) {
  ImportBatch batch(u"app");
  batch.addImportFile(u"C:\\a.rmz");
  batch._addExportedFile(u"C:\\out\\a.tzv");
  batch.setBatchMode(zt_formats::BatchModePerScan);
  batch._setCurrentFileIndex(3);
  ImportBatch copy(batch);
  // Adding to the copy must not reach the original, which keeps its single file. The exported
  // names, the mode and the current index were copied along.
  copy.addImportFile(u"C:\\b.rmz");
  EXPECT_EQ(batch.numImportFiles(), 1);
  EXPECT_EQ(copy.numImportFiles(), 2);
  EXPECT_EQ(copy.numExportedFiles(), 1);
  EXPECT_EQ(copy.getBatchMode(), zt_formats::BatchModePerScan);
  EXPECT_EQ(copy._getCurrentFileIndex(), 3);
  ImportBatch assigned(u"other");
  assigned = copy;
  EXPECT_EQ(U8(assigned._getApplicationName()), "app");
  EXPECT_EQ(assigned.numImportFiles(), 2);
}

TEST(ImportBatchTest, ExportedFileNames) {
  ImportBatch batch(u"app");
  batch._addExportedFile(u"C:\\out\\caf\u00e9.tzv");
  // A null name still takes an index, so the long name after it is found at 2 and the first index
  // outside the list is 3.
  batch._addExportedFile(nullptr);
  const std::u16string longName = u"C:\\" + std::u16string(400, u'n') + u".tzv";
  batch._addExportedFile(longName.c_str());
  EXPECT_EQ(std::u16string(batch.getExportedFilenameW(0)), u"C:\\out\\caf\u00e9.tzv");
  EXPECT_EQ(U8(batch.getExportedFilenameW(1)), "");
  EXPECT_EQ(batch.getExportedFilenameW(3), nullptr);
  EXPECT_EQ(batch.getExportedFilenameW(-1), nullptr);
  EXPECT_STREQ(batch.getExportedFilenameA(0), "C:\\out\\caf\xc3\xa9.tzv");
  // The shared buffer holds a name of any length.
  EXPECT_EQ(std::string(batch.getExportedFilenameA(2)), platform::Utf16ToUtf8(longName));
  EXPECT_EQ(batch.getExportedFilenameA(3), nullptr);
}

TEST(ImportBatchTest, OptionRecords) {
  zt_formats::GenericAsciiOpt ascii;
  // One starting column sets three consecutive ones: 2 gives x, y and z the columns 2, 3 and 4.
  // The normals and the colours work the same way from 5 and 8.
  ascii.setXYZColumns(2);
  ascii.setNormalXColumns(5);
  ascii.setRGBColumns(8, 1.0f, 65535.0f);
  ascii.setIntensityColumn(11, -2048.0f, 2047.0f);
  ascii.setClassificationColumn(12);
  EXPECT_EQ(ascii.zColumn, 4);
  EXPECT_EQ(ascii.normalZColumn, 7);
  EXPECT_EQ(ascii.blueColumn, 10);
  EXPECT_EQ(ascii.colourMinimum, 1.0f);
  EXPECT_EQ(ascii.colourMaximum, 65535.0f);
  EXPECT_EQ(ascii.intensityMinimum, -2048.0f);
  EXPECT_EQ(ascii.classificationColumn, 12);
  zt_formats::GenericAsciiOpt copy;
  copy = ascii;
  EXPECT_EQ(copy.greenColumn, 9);
  ascii.reset();
  EXPECT_EQ(ascii.zColumn, 500);
  EXPECT_EQ(ascii.colourMaximum, 255.0f);

  zt_formats::RSPOpt rsp;
  rsp.setDataSource(static_cast<zt_formats::RSPOpt::RSPDataSource>(2));
  rsp.setReflectanceScale(12.5);
  zt_formats::RSPOpt moved;
  moved = std::move(rsp);
  EXPECT_EQ(moved.getDataSource(), 2);
  EXPECT_EQ(moved.getReflectanceScale(), 12.5);
  moved.reset();
  EXPECT_EQ(moved.getDataSource(), 0);
  EXPECT_EQ(moved.getReflectanceScale(), 500.0);
}

TEST(ImportBatchTest, FilterAndCounters) {
  ImportBatch batch(u"app");
  auto filter = [](double*, uint8_t*, int16_t&, float*, uint8_t&) { return true; };
  batch.setPointsFilterCallback(filter);
  EXPECT_NE(batch.getPointsFilterCallback(), nullptr);
  batch.removePointsFilterCallback();
  EXPECT_EQ(batch.getPointsFilterCallback(), nullptr);
  // A count of 0 is stored as 1, so the count read back is not always the one set.
  batch._setFeedbackCount(0);
  EXPECT_EQ(batch._getFeedbackCount(), 1u);
  batch.setNumScans(4);
  batch.incrementNumScans();
  EXPECT_EQ(batch.getNumScans(), 5);
  batch._setCancel(true);
  batch._setTotalProgressPercentage(40);
  // Starting a conversion clears the cancel flag, the number of scans and the total progress, so
  // anything set in them beforehand is lost.
  EXPECT_TRUE(batch._initializeConvert());
  EXPECT_FALSE(batch._getCancel());
  EXPECT_EQ(batch.getNumScans(), 0);
  EXPECT_EQ(batch._getTotalProgressPercentage(), 0);
}

}  // namespace
