// The stand-in SDK loaded as its callers load it, driven through its exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "rmz_scans_testing/scan_files.h"
#include "rmz_scans_testing/scan_folder.h"
#include "rmz_scans_testing/zelkor_sdk.h"
#include "zelkor_api/rmz_scan.h"

namespace {

using rmz_scans_testing::Point;
using rmz_scans_testing::WriteScanFile;
using rmz_scans_testing::ZelkorSdk;

// The points of one query, block by block.
struct Blocks {
  // What each call returned, with the closing 0 included.
  std::vector<uint32_t> sizes;
  std::vector<double> xyz;
  std::vector<uint8_t> rgb;
  std::vector<int16_t> intensity;
  std::vector<uint8_t> classification;
};

class ZelkorApiTest : public ::testing::Test {
 protected:
  // Puts the scan into the test's folder and returns the Windows path that the SDK is to open.
  std::u16string Write(const std::string& name, const rmz_scan::Scan& scan) {
    const std::u16string path = folder_.Windows(name);
    EXPECT_TRUE(WriteScanFile(path, scan));
    return path;
  }

  // Returns the scene's handle, or 0 if the file did not open.
  ztHandle Open(const std::u16string& path) { return ZT_ENTRY(sdk_, ztOpenRMZ)(path.c_str()); }

  // Creates a query and sets the scene as its scope, which it needs before it gives points. The
  // caller gets a query standing at the first point.
  ztHandle QueryOf(ztHandle scene) {
    const ztHandle query = ZT_ENTRY(sdk_, ztCreateVisPointsQuery)();
    EXPECT_EQ(ZT_ENTRY(sdk_, ztSetQueryScope)(query, scene), 1);
    return query;
  }

  // Reads the query to its end in blocks of `blockSize`.
  Blocks ReadAll(ztHandle query, uint32_t blockSize) {
    Blocks all;
    std::vector<double> xyz(3 * size_t{blockSize});
    std::vector<uint8_t> rgb(3 * size_t{blockSize});
    std::vector<int16_t> intensity(blockSize);
    std::vector<uint8_t> classification(blockSize);
    for (;;) {
      // Normals are passed as null, so this also runs the case of a buffer left out.
      const uint32_t n =
          ZT_ENTRY(sdk_, ztGetQueryPointsd)(query, blockSize, xyz.data(), rgb.data(),
                                            intensity.data(), nullptr, classification.data());
      all.sizes.push_back(n);
      // Only an empty block ends the reading. A short one does not, so the tests can see that a 0
      // follows it.
      if (n == 0) return all;
      // Only the first n entries belong to this block; after a short block the rest still holds
      // points of the one before.
      all.xyz.insert(all.xyz.end(), xyz.begin(), xyz.begin() + 3 * n);
      all.rgb.insert(all.rgb.end(), rgb.begin(), rgb.begin() + 3 * n);
      all.intensity.insert(all.intensity.end(), intensity.begin(), intensity.begin() + n);
      all.classification.insert(all.classification.end(), classification.begin(),
                                classification.begin() + n);
    }
  }

  rmz_scans_testing::ScanFolder folder_;
  ZelkorSdk sdk_;
};

TEST_F(ZelkorApiTest, StoredScanReadsBackExactly) {
  const std::vector<rmz_scan::ScanPoint> points = {
      Point(0.1, 0.2, 0.3, 10, -2048, 2), Point(-5.5, 1e-9, 77.75, 200, 2047, 31),
      Point(123456.789, -0.001, 3, 0, 0, 0), Point(1, 1, 1, 254, -32768, 17),
      Point(9, 8, 7, 99, 32767, 1)};
  rmz_scan::Scan scan = rmz_scan::StoredScan(1 | 2 | 16, points);
  // The base is set for x alone, so a base added to the wrong axis would show in y or z.
  scan.origin[0] = 1000;
  const ztHandle scene = Open(Write("stored.rmz", scan));
  ASSERT_NE(scene, 0u);

  const Blocks blocks = ReadAll(QueryOf(scene), 2);
  // Five points in blocks of two: two full blocks, one with the remaining point, then the empty
  // one.
  EXPECT_EQ(blocks.sizes, (std::vector<uint32_t>{2, 2, 1, 0}));
  ASSERT_EQ(blocks.intensity.size(), points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    // The same sum of two doubles that PointAt computes, so exact equality is right here.
    EXPECT_EQ(blocks.xyz[3 * i], 1000 + points[i].xyz[0]) << i;
    EXPECT_EQ(blocks.xyz[3 * i + 1], points[i].xyz[1]) << i;
    EXPECT_EQ(blocks.xyz[3 * i + 2], points[i].xyz[2]) << i;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(blocks.rgb[3 * i + k], points[i].rgb[k]) << i;
    EXPECT_EQ(blocks.intensity[i], points[i].intensity) << i;
    EXPECT_EQ(blocks.classification[i], points[i].classification) << i;
  }

  // Starts with another text, so the name below must have been written by the call.
  char16_t name[zelkor_api::kNameBufferSize] = u"x";
  int32_t clouds = 0;
  uint32_t numPoints = 0;
  uint8_t flags = 0, hasBase = 0, version = 0;
  ASSERT_EQ(
      ZT_ENTRY(sdk_, ztSceneInfo)(scene, name, &clouds, &numPoints, &flags, &hasBase, &version), 1);
  // The name is the file's base name, without folder and extension.
  EXPECT_EQ(std::u16string(name), u"stored");
  EXPECT_EQ(clouds, 1);
  EXPECT_EQ(numPoints, 5u);
  // 19 is 1 + 2 + 16: intensity, colour and classification are all present.
  EXPECT_EQ(flags, 19);
  EXPECT_EQ(hasBase, 1);
  EXPECT_EQ(version, 1);
  double base[3] = {};
  EXPECT_EQ(ZT_ENTRY(sdk_, ztGetCoordinateBase)(scene, base), 1);
  EXPECT_EQ(base[0], 1000.0);
  EXPECT_EQ(base[1], 0.0);
}

TEST_F(ZelkorApiTest, BlocksHoldAtMostTheRequestedNumberAndTheQueryStaysExhausted) {
  const ztHandle scene =
      Open(Write("line.rmz", rmz_scan::LineScan(19, 1200000, rmz_scan::LineRule{})));
  const ztHandle query = QueryOf(scene);
  const Blocks blocks = ReadAll(query, 500000);
  // 1200000 points are two full blocks of 500000 and one of 200000.
  EXPECT_EQ(blocks.sizes, (std::vector<uint32_t>{500000, 500000, 200000, 0}));
  // The default line puts point i at x = i, so x shows which point was delivered, also across
  // block borders.
  EXPECT_EQ(blocks.xyz[3 * 1199999], 1199999.0);
  // Index 4095 has all 12 low bits set and gives the highest intensity, 4095 - 2048.
  EXPECT_EQ(blocks.intensity[4095], 2047);
  double xyz[9];
  // ReadAll has already met the end once; asking again must not start over.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztGetQueryPointsd)(query, 1, xyz, nullptr, nullptr, nullptr, nullptr),
            0u);

  // Reset and a new scope start at the first point again.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztResetQuery)(query), 1);
  // Reads three points so that the query stands away from the start when the scope is set again.
  // Setting even the same scene has to take it back to point 0.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztGetQueryPointsd)(query, 3, xyz, nullptr, nullptr, nullptr, nullptr),
            3u);
  EXPECT_EQ(ZT_ENTRY(sdk_, ztSetQueryScope)(query, scene), 1);
  EXPECT_EQ(ZT_ENTRY(sdk_, ztGetQueryPointsd)(query, 1, xyz, nullptr, nullptr, nullptr, nullptr),
            1u);
  EXPECT_EQ(xyz[0], 0.0);
  // A request of 0 points gives none and moves nothing.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztGetQueryPointsd)(query, 0, xyz, nullptr, nullptr, nullptr, nullptr),
            0u);
  // The point after the empty request is number 1, directly after the number 0 read before it.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztGetQueryPointsd)(query, 1, xyz, nullptr, nullptr, nullptr, nullptr),
            1u);
  EXPECT_EQ(xyz[0], 1.0);
}

TEST_F(ZelkorApiTest, AttributesTheScanLacksAndNormalsAreZero) {
  const ztHandle scene =
      Open(Write("plain.rmz", rmz_scan::LineScan(0, 3, rmz_scan::LineRule{{0, 0, 0}, {0, 0, 2}})));
  double xyz[9];
  // The buffers start with values other than 0, so zeros at the end mean the call wrote them and
  // did not just skip attributes the scan lacks.
  uint8_t rgb[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  int16_t intensity[3] = {5, 5, 5};
  float normals[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  uint8_t classification[3] = {5, 5, 5};
  ASSERT_EQ(ZT_ENTRY(sdk_, ztGetQueryPointsd)(QueryOf(scene), 3, xyz, rgb, intensity, normals,
                                              classification),
            3u);
  // Element 8 is z of the third point: 0 + 2 * 2.
  EXPECT_EQ(xyz[8], 4.0);
  for (uint8_t c : rgb) EXPECT_EQ(c, 0);
  for (int16_t i : intensity) EXPECT_EQ(i, 0);
  for (float f : normals) EXPECT_EQ(f, 0.0f);
  for (uint8_t c : classification) EXPECT_EQ(c, 0);
}

TEST_F(ZelkorApiTest, HandlesAreDistinctAndNeverReused) {
  const std::u16string path = Write("a.rmz", rmz_scan::LineScan(19, 10, rmz_scan::LineRule{}));
  const ztHandle first = Open(path);
  const ztHandle query = ZT_ENTRY(sdk_, ztCreateVisPointsQuery)();
  const ztHandle second = Open(path);  // the same file again: another scene
  EXPECT_NE(first, 0u);
  EXPECT_NE(query, 0u);
  EXPECT_NE(first, second);
  EXPECT_NE(query, first);
  EXPECT_NE(query, second);
  EXPECT_EQ(ZT_ENTRY(sdk_, ztNumScenes)(), 2);
  ztHandle handles[4] = {};
  // The buffer has room for one handle, yet the result is the number of open scenes. Only the
  // first handle is written, and the second element keeps its 0.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztGetSceneHandles)(handles, 1), 2);
  EXPECT_EQ(handles[0], first);
  EXPECT_EQ(handles[1], 0u);

  // A query handle names no scene, a scene handle no query.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztRemoveScene)(query), 0);
  EXPECT_EQ(ZT_ENTRY(sdk_, ztDeleteQuery)(first), 0);
  EXPECT_EQ(ZT_ENTRY(sdk_, ztSetQueryScope)(first, second), 0);

  EXPECT_EQ(ZT_ENTRY(sdk_, ztRemoveScene)(first), 1);
  // Removing twice is refused the second time.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztRemoveScene)(first), 0);
  const ztHandle third = Open(path);
  // A removed handle is not given out again, so a caller still holding it cannot reach a later
  // scene by mistake.
  EXPECT_NE(third, first);
  EXPECT_EQ(ZT_ENTRY(sdk_, ztDeleteQuery)(query), 1);
  EXPECT_EQ(ZT_ENTRY(sdk_, ztDeleteQuery)(query), 0);
  EXPECT_EQ(sdk_.NumQueries(), 0);
  // A removed scene reports no clouds, while the one opened after it has its single cloud.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztGetNumCloudsInScene)(first), 0);
  EXPECT_EQ(ZT_ENTRY(sdk_, ztGetNumCloudsInScene)(third), 1);
}

TEST_F(ZelkorApiTest, IsOpenFindsTheOldestSceneOfAFileByItsHostPath) {
  const std::u16string path = Write("a.rmz", rmz_scan::LineScan(19, 10, rmz_scan::LineRule{}));
  // The file exists but is not open yet, and that alone gives 0.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztIsOpen)(path.c_str()), 0u);
  const ztHandle first = Open(path);
  const ztHandle second = Open(path);
  EXPECT_EQ(ZT_ENTRY(sdk_, ztIsOpen)(path.c_str()), first);
  // "C:\tmp\...\a.rmz" and "\tmp\...\a.rmz" name the same file.
  const std::u16string rooted = path.substr(2);
  ASSERT_EQ(rooted[0], u'\\');
  EXPECT_EQ(ZT_ENTRY(sdk_, ztIsOpen)(rooted.c_str()), first);
  EXPECT_EQ(ZT_ENTRY(sdk_, ztIsOpen)(folder_.Windows("b.rmz").c_str()), 0u);
  EXPECT_EQ(ZT_ENTRY(sdk_, ztIsOpen)(nullptr), 0u);
  ZT_ENTRY(sdk_, ztRemoveScene)(first);
  // With the oldest scene gone, the next one of the same file is found.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztIsOpen)(path.c_str()), second);
}

TEST_F(ZelkorApiTest, FilesThatAreNoScansDoNotOpen) {
  folder_.AddFile("text.rmz", "not a scan");
  // A folder with the name of a scan: the path exists but cannot be read as a file.
  folder_.AddFolder("folder.rmz");
  std::string truncated = rmz_scan::Encode(rmz_scan::LineScan(0, 1, rmz_scan::LineRule{}));
  // The header stays whole and only the last byte of the rule is missing, so the refusal has to
  // come from comparing the size.
  truncated.pop_back();
  folder_.AddFile("short.rmz", truncated);
  for (const char* name : {"missing.rmz", "text.rmz", "folder.rmz", "short.rmz"}) {
    EXPECT_EQ(Open(folder_.Windows(name)), 0u) << name;
  }
  EXPECT_EQ(ZT_ENTRY(sdk_, ztOpenRMZ)(nullptr), 0u);
  // A network path whose server does not exist here.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztOpenRMZ)(u"\\\\nowhere\\share\\a.rmz"), 0u);
  // None of the failed attempts may leave a scene behind.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztNumScenes)(), 0);
}

TEST_F(ZelkorApiTest, QueriesOfARemovedSceneOrWithoutScopeGiveNoPoints) {
  const ztHandle scene = Open(Write("a.rmz", rmz_scan::LineScan(19, 10, rmz_scan::LineRule{})));
  const ztHandle scoped = QueryOf(scene);
  const ztHandle unscoped = ZT_ENTRY(sdk_, ztCreateVisPointsQuery)();
  double xyz[30];
  EXPECT_EQ(
      ZT_ENTRY(sdk_, ztGetQueryPointsd)(unscoped, 10, xyz, nullptr, nullptr, nullptr, nullptr), 0u);
  // Reads four of the ten points, so six are still to come when the scene is removed. The query
  // handle stays valid, but there is nothing left for it to read.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztGetQueryPointsd)(scoped, 4, xyz, nullptr, nullptr, nullptr, nullptr),
            4u);
  ZT_ENTRY(sdk_, ztRemoveScene)(scene);
  EXPECT_EQ(ZT_ENTRY(sdk_, ztGetQueryPointsd)(scoped, 4, xyz, nullptr, nullptr, nullptr, nullptr),
            0u);
  // With all outputs null, the return value alone tells that the scene is gone.
  EXPECT_EQ(
      ZT_ENTRY(sdk_, ztSceneInfo)(scene, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(ZelkorApiTest, OnlyTheModesTheReaderUsesAreKnown) {
  const ztHandle query = ZT_ENTRY(sdk_, ztCreateVisPointsQuery)();
  EXPECT_EQ(ZT_ENTRY(sdk_, ztSetQueryRGBMode)(query, 4), 1);
  // Anything but RGB mode 4, or density mode 1 with a value of 1, is refused, so a reader that
  // asks for another setting notices it here.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztSetQueryRGBMode)(query, 1), 0);
  EXPECT_EQ(ZT_ENTRY(sdk_, ztSetQueryDensity)(query, 1, 1.0f), 1);
  EXPECT_EQ(ZT_ENTRY(sdk_, ztSetQueryDensity)(query, 1, 0.5f), 0);
  EXPECT_EQ(ZT_ENTRY(sdk_, ztSetQueryDensity)(query, 2, 1.0f), 0);
  // The mode is a known one; the call fails because no query has this handle.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztSetQueryRGBMode)(query + 1, 4), 0);
}

TEST_F(ZelkorApiTest, CloudInfoAndLongNames) {
  const std::string longName(300, 'n');
  // 250 letters and the extension make 254 characters, just under the 255 that common file systems
  // allow for a name.
  const ztHandle scene =
      Open(Write(longName.substr(0, 250) + ".rmz", rmz_scan::LineScan(2, 7, rmz_scan::LineRule{})));
  ASSERT_NE(scene, 0u);
  char16_t name[zelkor_api::kNameBufferSize];
  uint32_t numPoints = 0;
  uint8_t flags = 0;
  EXPECT_EQ(ZT_ENTRY(sdk_, ztCloudInfo)(scene, 0, name, &numPoints, &flags), 1);
  EXPECT_EQ(std::u16string(name), std::u16string(250, u'n'));
  EXPECT_EQ(numPoints, 7u);
  EXPECT_EQ(flags, 2);
  // A scene holds one cloud, so index 0 is the only valid one.
  EXPECT_EQ(ZT_ENTRY(sdk_, ztCloudInfo)(scene, 1, name, &numPoints, &flags), 0);
}

TEST_F(ZelkorApiTest, ForcedFailures) {
  const std::u16string path = Write("a.rmz", rmz_scan::LineScan(19, 10, rmz_scan::LineRule{}));
  // A misspelt fault name is refused, so it cannot pass unnoticed as a test without a fault.
  EXPECT_FALSE(sdk_.SetFault("no-such-fault"));
  ASSERT_TRUE(sdk_.SetFault("open-fails"));
  EXPECT_EQ(Open(path), 0u);
  ASSERT_TRUE(sdk_.SetFault("zero-points"));
  const ztHandle scene = Open(path);
  ASSERT_NE(scene, 0u);
  // Starts at 99, so the 0 expected below must come from the call.
  uint32_t numPoints = 99;
  ZT_ENTRY(sdk_, ztSceneInfo)(scene, nullptr, nullptr, &numPoints, nullptr, nullptr, nullptr);
  EXPECT_EQ(numPoints, 0u);
  // The fault changes only the reported count. The query still delivers all ten points, as a file
  // would whose information disagrees with its content.
  EXPECT_EQ(ReadAll(QueryOf(scene), 4).sizes, (std::vector<uint32_t>{4, 4, 2, 0}));
  ASSERT_TRUE(sdk_.SetFault(""));
  ZT_ENTRY(sdk_, ztSceneInfo)(scene, nullptr, nullptr, &numPoints, nullptr, nullptr, nullptr);
  // The same scene reports its ten points again, so the fault acts at the moment of the question
  // and is not stored with the scene.
  EXPECT_EQ(numPoints, 10u);
}

TEST_F(ZelkorApiTest, CallLogNamesEveryCallWithItsArgumentsAndResult) {
  const std::u16string path = Write("a.rmz", rmz_scan::LineScan(19, 3, rmz_scan::LineRule{}));
  const std::string shown = platform::Utf16ToUtf8(path);
  // Starts the log afresh, so the list below holds just the calls of this test.
  sdk_.ClearCalls();
  const ztHandle scene = Open(path);
  const ztHandle query = QueryOf(scene);
  ZT_ENTRY(sdk_, ztSetQueryDensity)(query, 1, 1.0f);
  double xyz[30];
  uint8_t rgb[30];
  // Asks for ten points of a scan with three, so the logged result differs from the logged
  // request.
  ZT_ENTRY(sdk_, ztGetQueryPointsd)(query, 10, xyz, rgb, nullptr, nullptr, nullptr);
  ZT_ENTRY(sdk_, ztSceneInfo)(scene, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ZT_ENTRY(sdk_, ztDeleteQuery)(query);
  // Buffers appear as "buf" or "null" and not as addresses, which keeps the text the same in every
  // run. The handles 1 and 2 require that this SDK has not given out any before.
  EXPECT_EQ(sdk_.Calls(), (std::vector<std::string>{
                              "ztOpenRMZ \"" + shown + "\" -> 1",
                              "ztCreateVisPointsQuery -> 2",
                              "ztSetQueryScope 2 1 -> 1",
                              "ztSetQueryDensity 2 1 1 -> 1",
                              "ztGetQueryPointsd 2 10 buf buf null null null -> 3",
                              "ztSceneInfo 1 null null null null null null -> 1",
                              "ztDeleteQuery 2 -> 1",
                          }));
  // The names are matched by their beginnings: two calls start with ztSetQuery and one with
  // ztDelete.
  EXPECT_EQ(sdk_.CallsOf({"ztSetQuery", "ztDelete"}).size(), 3u);
  sdk_.ClearCalls();
  EXPECT_TRUE(sdk_.Calls().empty());
}

// Loads a second build of the SDK that lacks one entry point, for callers that have to cope with
// such a library.
TEST(ZelkorApiIncompleteTest, LacksOnlyItsLastEntryPoint) {
  const ZelkorSdk incomplete(ZELKOR_SDK_INCOMPLETE);
  ASSERT_NE(incomplete.module(), nullptr);
  for (const char* name :
       {"ztOpenRMZ", "ztIsOpen", "ztRemoveScene", "ztGetNumCloudsInScene", "ztNumScenes",
        "ztGetSceneHandles", "ztSceneInfo", "ztCloudInfo", "ztGetCoordinateBase",
        "ztCreateVisPointsQuery", "ztResetQuery", "ztSetQueryRGBMode", "ztDeleteQuery",
        "ztSetQueryScope", "ztSetQueryDensity", "ztTestCallLog"}) {
    EXPECT_NE(incomplete.Get<void*>(name), nullptr) << name;
  }
  EXPECT_EQ(incomplete.Get<void*>("ztGetQueryPointsd"), nullptr);
  // The full SDK does have the entry point, so the null above comes from the incomplete library
  // and not from a wrong name.
  EXPECT_NE(ZelkorSdk().Get<void*>("ztGetQueryPointsd"), nullptr);
  // Only the entry points and the test controls are exported.
  EXPECT_EQ(incomplete.Get<void*>("_ZN10zelkor_api8internal3SdkEv"), nullptr);
}

}  // namespace
