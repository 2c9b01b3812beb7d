/*
 * Checks the scan format from both ends: the exact bytes Encode writes, and the points PointAt and
 * Fill compute from stored points or from a rule. Scans are built in memory, encoded, decoded
 * through a helper that reports the reason of a refusal, and compared point by point. Bad files
 * are made by changing a few bytes of a good one, so that one particular check in Decode has to
 * refuse them. Comparisons of coordinates are exact, without tolerance.
 */
#include "zelkor_api/rmz_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using rmz_scan::Content;
using rmz_scan::Scan;
using rmz_scan::ScanPoint;

ScanPoint P(double x, double y, double z, uint8_t r, uint8_t g, uint8_t b, int16_t intensity,
            uint8_t classification) {
  ScanPoint p;
  p.xyz[0] = x;
  p.xyz[1] = y;
  p.xyz[2] = z;
  p.rgb[0] = r;
  p.rgb[1] = g;
  p.rgb[2] = b;
  p.intensity = intensity;
  p.classification = classification;
  return p;
}

// Uses EXPECT, so after a failed decode the test goes on with a default scan and the reason is
// already in the output.
Scan Decoded(const std::string& bytes) {
  Scan scan;
  std::string error;
  EXPECT_TRUE(rmz_scan::Decode(bytes, &scan, &error)) << error;
  return scan;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps c >> 4 between 0 and 15; a negative char would index before the
  // digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Compares with fixed bytes because a round trip would not notice a mistake made alike in writing
// and reading. The whole file is 66 bytes: 36 of header and one record of 30.
TEST(RmzScanTest, StoredScanHasTheDocumentedBytes) {
  Scan scan = rmz_scan::StoredScan(1 | 2 | 16, {P(1.0, -2.0, 0.5, 10, 20, 30, -300, 7)});
  scan.origin[2] = 2.0;
  EXPECT_EQ(Hex(rmz_scan::Encode(scan)),
            "5a54524d5a"  // "ZTRMZ"
            "01"
            "13"
            "00"        // version, flags 19, stored
            "01000000"  // one point
            "0000000000000000"
            "0000000000000000"
            "0000000000000040"  // origin 0, 0, 2
            "000000000000f03f"
            "00000000000000c0"
            "000000000000e03f"  // 1, -2, 0.5
            "0a141e"            // RGB
            "d4fe"              // -300
            "07");              // classification
}

TEST(RmzScanTest, StoredPointsReadBackExactlyForEveryFlagSet) {
  // The values sit at the edges: a very large and the smallest positive double, both ends of
  // int16_t, 255 for a colour byte. Each has to come back bit for bit.
  const std::vector<ScanPoint> points = {
      P(0.1, 0.2, 0.3, 1, 2, 3, 4, 5),
      P(-1e300, std::numeric_limits<double>::denorm_min(), 123456789.123456789, 255, 0, 128, -32768,
        31),
      P(2600000.25, 1200000.125, 431.0625, 9, 8, 7, 32767, 0),
  };
  // All eight combinations of the three flags, since each one gives another record size and shifts
  // the fields that follow.
  for (uint8_t flags : {0, 1, 2, 16, 1 | 2, 1 | 16, 2 | 16, 1 | 2 | 16}) {
    SCOPED_TRACE(int{flags});
    const Scan back = Decoded(rmz_scan::Encode(rmz_scan::StoredScan(flags, points)));
    ASSERT_EQ(back.count, points.size());
    ASSERT_EQ(back.flags, flags);
    for (uint32_t i = 0; i < back.count; ++i) {
      ScanPoint expected = points[i];
      // An attribute without its flag is not in the file and reads as 0, whatever the point held
      // before encoding.
      if (!(flags & 2)) expected.rgb[0] = expected.rgb[1] = expected.rgb[2] = 0;
      if (!(flags & 1)) expected.intensity = 0;
      if (!(flags & 16)) expected.classification = 0;
      EXPECT_EQ(rmz_scan::PointAt(back, i), expected) << i;
    }
  }
}

TEST(RmzScanTest, RulesReadBackAndTakeAFewBytes) {
  rmz_scan::PlaneRule plane;
  plane.columns = 7;
  plane.corner[0] = 5;
  rmz_scan::RandomRule random;
  random.seed = 99;
  const Scan scans[] = {
      rmz_scan::LineScan(3, 4000000000u, rmz_scan::LineRule{{1, 2, 3}, {0.5, 0, -1}}),
      rmz_scan::PlaneScan(19, 10, plane),
      rmz_scan::RandomScan(0, 1, random),
  };
  for (const Scan& scan : scans) {
    const std::string bytes = rmz_scan::Encode(scan);
    // 112 is the 36-byte header plus the 76 bytes of a plane, the largest rule. The line takes 84
    // bytes and the random box 92, although the line stands for four billion points.
    EXPECT_LE(bytes.size(), 112u);
    const Scan back = Decoded(bytes);
    EXPECT_EQ(back.content, scan.content);
    EXPECT_EQ(back.count, scan.count);
    // Encoding again compares all fields of the rule at once, without naming them.
    EXPECT_EQ(rmz_scan::Encode(back), bytes);
    // The last point uses the largest index; for the line that is 3999999999, which does not fit a
    // signed 32-bit integer.
    EXPECT_EQ(rmz_scan::PointAt(back, scan.count - 1), rmz_scan::PointAt(scan, scan.count - 1));
  }
}

TEST(RmzScanTest, LineAndPlaneFollowTheirRulesWithTheCoordinateBaseAdded) {
  Scan line = rmz_scan::LineScan(19, 100, rmz_scan::LineRule{{1, 2, 3}, {0.5, 0, -1}});
  line.origin[0] = 2600000;
  line.origin[1] = 1200000;
  const ScanPoint p = rmz_scan::PointAt(line, 10);
  // Point 10 is base + start + 10 * step: 2600000 + 1 + 5, then 1200000 + 2 + 0, and 0 + 3 - 10 =
  // -7 for z.
  EXPECT_EQ(p.xyz[0], 2600006.0);
  EXPECT_EQ(p.xyz[1], 1200002.0);
  EXPECT_EQ(p.xyz[2], -7.0);

  rmz_scan::PlaneRule rule;
  rule.corner[2] = 4;
  rule.columnStep[0] = 0.25;
  rule.rowStep[1] = 2;
  rule.columns = 3;
  const Scan plane = rmz_scan::PlaneScan(19, 9, rule);
  const ScanPoint q = rmz_scan::PointAt(plane, 7);  // column 1, row 2
  // Column 1 adds 0.25 to x, row 2 adds 2 * 2 to y, and z stays at the corner's 4.
  EXPECT_EQ(q.xyz[0], 0.25);
  EXPECT_EQ(q.xyz[1], 4.0);
  EXPECT_EQ(q.xyz[2], 4.0);

  // Attributes of the rules come from the point's index.
  const ScanPoint a = rmz_scan::PointAt(line, 70000);
  // Index 70000 lies beyond the line's 100 points, but a rule does not look at the count. It is
  // large enough to reach the third colour byte: 70000 = 1 * 65536 + 17 * 256 + 112. Intensity is
  // 368 - 2048 = -1680 and classification 16.
  EXPECT_EQ(a.rgb[0], 70000 % 256);
  EXPECT_EQ(a.rgb[1], 70000 / 256 % 256);
  EXPECT_EQ(a.rgb[2], 1);
  EXPECT_EQ(a.intensity, 70000 % 4096 - 2048);
  EXPECT_EQ(a.classification, 70000 % 32);
}

TEST(RmzScanTest, RandomCloudIsRepeatableAndStaysInItsBox) {
  // The box has no height, low and high z both being 100, so z must be exactly 100 below. For x
  // and y the upper bound is excluded, because the random factor stays under 1.
  rmz_scan::RandomRule rule{7, {-1, 10, 100}, {1, 20, 100}};
  const Scan scan = rmz_scan::RandomScan(19, 10000, rule);
  // Differs from the first scan in the seed alone, so points with the same index must all differ.
  const Scan other =
      rmz_scan::RandomScan(19, 10000, rmz_scan::RandomRule{8, {-1, 10, 100}, {1, 20, 100}});
  int same = 0;
  for (uint32_t i = 0; i < scan.count; ++i) {
    const ScanPoint p = rmz_scan::PointAt(scan, i);
    EXPECT_EQ(p, rmz_scan::PointAt(scan, i));
    EXPECT_GE(p.xyz[0], -1.0);
    EXPECT_LT(p.xyz[0], 1.0);
    EXPECT_GE(p.xyz[1], 10.0);
    EXPECT_LT(p.xyz[1], 20.0);
    EXPECT_EQ(p.xyz[2], 100.0);
    EXPECT_LT(p.classification, 32);
    EXPECT_GE(p.intensity, -2048);
    EXPECT_LT(p.intensity, 2048);
    same += p == rmz_scan::PointAt(other, i);
  }
  EXPECT_EQ(same, 0);
}

TEST(RmzScanTest, FillMatchesPointAtAndSkipsNullBuffers) {
  const Scan scan = rmz_scan::RandomScan(1 | 2, 50, rmz_scan::RandomRule{});
  double xyz[3 * 20];
  uint8_t rgb[3 * 20];
  int16_t intensity[20];
  uint8_t classification[20] = {};
  // Starts at 30 and takes 20, so the last one read is the scan's last point, 49. This shows that
  // the buffers are filled from their beginning and not from the index of the first point.
  rmz_scan::Fill(scan, 30, 20, xyz, rgb, intensity, nullptr);
  for (uint32_t j = 0; j < 20; ++j) {
    const ScanPoint p = rmz_scan::PointAt(scan, 30 + j);
    EXPECT_EQ(xyz[3 * j + 2], p.xyz[2]);
    EXPECT_EQ(rgb[3 * j + 1], p.rgb[1]);
    EXPECT_EQ(intensity[j], p.intensity);
    EXPECT_EQ(p.classification, 0);  // not among the flags
  }
  rmz_scan::Fill(scan, 0, 20, nullptr, nullptr, nullptr, classification);
  for (uint8_t c : classification) EXPECT_EQ(c, 0);
}

TEST(RmzScanTest, BadFilesAreRefusedWithAReason) {
  const std::string good = rmz_scan::Encode(rmz_scan::StoredScan(19, {P(1, 2, 3, 4, 5, 6, 7, 8)}));
  Scan planeScan = rmz_scan::PlaneScan(0, 4, rmz_scan::PlaneRule{});
  std::string plane = rmz_scan::Encode(planeScan);
  // The column count is the last field of a plane, so the final four bytes are the ones to clear.
  plane.replace(plane.size() - 4, 4, std::string(4, '\0'));
  const std::string nan = rmz_scan::Encode(rmz_scan::StoredScan(0, {P(0, 0, 0, 0, 0, 0, 0, 0)}));
  std::string withNan = nan;
  // The last eight bytes are z, here a NaN in little-endian order. The length is passed because
  // the text starts with zero bytes and would otherwise count as empty.
  withNan.replace(withNan.size() - 8, 8, "\0\0\0\0\0\0\xf8\x7f", 8);
  std::string box = rmz_scan::Encode(rmz_scan::RandomScan(0, 4, rmz_scan::RandomRule{}));
  box.replace(box.size() - 8, 8, "\0\0\0\0\0\0\xf0\xbf", 8);  // high z = -1

  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  // Offsets 5, 6 and 7 are version, flags and content. Each case leaves what Decode checks earlier
  // intact, so the reason shows which check refused it; 35 bytes is one short of the header.
  const Case cases[] = {
      {"empty", "", "not an RMZ scan file"},
      {"short header", good.substr(0, 35), "not an RMZ scan file"},
      {"magic", "X" + good.substr(1), "not an RMZ scan file"},
      {"version", good.substr(0, 5) + "\x02" + good.substr(6), "unsupported version"},
      {"flags", good.substr(0, 6) + "\x04" + good.substr(7), "unknown flags"},
      {"content", good.substr(0, 7) + "\x04" + good.substr(8), "unknown content"},
      {"a byte missing", good.substr(0, good.size() - 1), "file size does not match its header"},
      {"a byte more", good + "x", "file size does not match its header"},
      {"no columns", plane, "plane without columns"},
      {"not finite", withNan, "stored point not finite"},
      {"box out of order", box, "box corners out of order"},
  };
  for (const Case& c : cases) {
    Scan scan;
    std::string error;
    EXPECT_FALSE(rmz_scan::Decode(c.bytes, &scan, &error)) << c.what;
    EXPECT_EQ(error, c.reason) << c.what;
  }
}

TEST(RmzScanTest, CheckNamesWhatCannotBeWritten) {
  Scan stored = rmz_scan::StoredScan(0, {ScanPoint{}});
  // The factory sets the count from the points, so the mismatch has to be made by hand.
  stored.count = 2;
  EXPECT_EQ(rmz_scan::Check(stored), "point count does not match the points");
  Scan origin = rmz_scan::LineScan(0, 1, {});
  origin.origin[1] = std::nan("");
  EXPECT_EQ(rmz_scan::Check(origin), "coordinate base not finite");
  EXPECT_EQ(rmz_scan::Check(rmz_scan::LineScan(32, 1, {})), "unknown flags");
  // A scan without any points is valid.
  EXPECT_EQ(rmz_scan::Check(rmz_scan::LineScan(19, 0, {})), "");
}

}  // namespace
