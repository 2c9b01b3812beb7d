// The scan file: bytes in and out, and the points of each kind of content.
#include "zelkor_api/rmz_scan.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

namespace rmz_scan {

namespace {

constexpr char kMagic[5] = {'Z', 'T', 'R', 'M', 'Z'};
// The header is 5 bytes of magic, one byte each for version, flags and content, 4 for the count
// and 24 for the coordinate base: 5 + 3 + 4 + 24 = 36. Encode writes exactly these fields, so a
// change there has to change this number too.
constexpr size_t kHeaderSize = 36;

// The size of one stored point: 24 bytes of coordinates plus the attributes its flags switch on.
// Flags 19 (1 + 2 + 16) give 24 + 3 + 2 + 1 = 30. It has to agree with what Body moves for
// kStored, because Decode compares the file size with it before reading.
size_t RecordSize(uint8_t flags) {
  return 24 + ((flags & 2) ? 3 : 0) + ((flags & 1) ? 2 : 0) + ((flags & 16) ? 1 : 0);
}

// The bytes of a rule after the header.
size_t RuleSize(Content content) {
  // The sizes add up the fields Body walks: a line has two triples of doubles (48), a plane three
  // triples and a 32-bit column count (76), a random box a 64-bit seed and two triples (56).
  switch (content) {
    case Content::kLine:
      return 48;
    case Content::kPlane:
      return 76;
    case Content::kRandom:
      return 56;
    case Content::kStored:
      break;
  }
  // Stored content ends here: its size depends on the count, so Decode works it out from
  // RecordSize instead.
  return 0;
}

// Little-endian fields out (Writer) and in (Reader), with the same operations so that one
// template (Body) walks the content for both.
class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { Bytes(v, 2); }
  void U32(uint32_t v) { Bytes(v, 4); }
  void U64(uint64_t v) { Bytes(v, 8); }
  void I16(int16_t v) { U16(static_cast<uint16_t>(v)); }
  void Xyz(const double v[3]) {
    for (int k = 0; k < 3; ++k) U64(std::bit_cast<uint64_t>(v[k]));
  }
  // Moves the buffer out, so this is the last call on a writer.
  std::string Take() { return std::move(out_); }

 private:
  void Bytes(uint64_t v, int n) {
    // Lowest byte first, whatever the byte order of the machine: -300 is 0xfed4 as 16 bits and
    // goes out as d4 fe.
    for (int i = 0; i < n; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::string out_;
};

// Reads within the bytes it was given; the caller checks the size first.
class Reader {
 public:
  // Keeps only a view, so the bytes have to outlive the reader.
  explicit Reader(std::string_view bytes) : in_(bytes) {}
  void U8(uint8_t& v) { v = static_cast<uint8_t>(in_[at_++]); }
  void U32(uint32_t& v) { v = static_cast<uint32_t>(Bytes(4)); }
  void U64(uint64_t& v) { v = Bytes(8); }
  void I16(int16_t& v) { v = static_cast<int16_t>(static_cast<uint16_t>(Bytes(2))); }
  void Xyz(double v[3]) {
    for (int k = 0; k < 3; ++k) v[k] = std::bit_cast<double>(Bytes(8));
  }

 private:
  uint64_t Bytes(int n) {
    uint64_t v = 0;
    // The cast to uint8_t comes before the widening; a plain char of 0x80 or more could otherwise
    // be sign-extended and set all the higher bits.
    for (int i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(in_[at_++])} << (8 * i);
    return v;
  }
  std::string_view in_;
  size_t at_ = 0;
};

// The content after the header, written from or read into `scan` (S is const Scan or Scan).
template <typename IO, typename S>
void Body(IO& io, S& scan) {
  // The order of the calls below is the file layout, for both directions at once. Moving a line
  // changes the format, and adding one also needs RecordSize or RuleSize to follow.
  switch (scan.content) {
    case Content::kStored:
      // Only reading needs the points made first. Decode has by then matched count against the
      // size of the body, so the allocation is in proportion to the bytes really present.
      if constexpr (!std::is_const_v<S>) scan.points.resize(scan.count);
      for (auto& p : scan.points) {
        io.Xyz(p.xyz);
        if (scan.flags & 2) {
          for (auto& c : p.rgb) io.U8(c);
        }
        if (scan.flags & 1) io.I16(p.intensity);
        if (scan.flags & 16) io.U8(p.classification);
      }
      break;
    case Content::kLine:
      io.Xyz(scan.line.start);
      io.Xyz(scan.line.step);
      break;
    case Content::kPlane:
      io.Xyz(scan.plane.corner);
      io.Xyz(scan.plane.columnStep);
      io.Xyz(scan.plane.rowStep);
      io.U32(scan.plane.columns);
      break;
    case Content::kRandom:
      io.U64(scan.random.seed);
      io.Xyz(scan.random.low);
      io.Xyz(scan.random.high);
      break;
  }
}

bool Finite(const double v[3]) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// A pure function of its input, with unsigned arithmetic that wraps modulo 2^64. Since no state is
// carried along, a random point can be computed without the ones before it.
uint64_t SplitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Attributes of the line and plane rules, from the point's index.
void IndexAttributes(uint32_t i, ScanPoint* p) {
  p->rgb[0] = static_cast<uint8_t>(i);
  p->rgb[1] = static_cast<uint8_t>(i >> 8);
  p->rgb[2] = static_cast<uint8_t>(i >> 16);
  // The low 12 bits give 0 to 4095, shifted to -2048 to 2047. Index 70000 leaves 368 and so
  // becomes -1680.
  p->intensity = static_cast<int16_t>(static_cast<int>(i & 4095) - 2048);
  p->classification = static_cast<uint8_t>(i % 32);
}

// Point i relative to the coordinate base, with every attribute.
ScanPoint Relative(const Scan& scan, uint32_t i) {
  ScanPoint p;
  switch (scan.content) {
    case Content::kStored:
      return scan.points[i];
    case Content::kLine:
      // Multiplies by the index rather than adding the step repeatedly, so rounding errors do not
      // pile up and any point can be reached directly.
      for (int k = 0; k < 3; ++k) p.xyz[k] = scan.line.start[k] + double(i) * scan.line.step[k];
      IndexAttributes(i, &p);
      break;
    case Content::kPlane: {
      // Both operations are on integers before the result becomes a double: with 3 columns, point
      // 7 is in column 1 of row 2. Columns must not be 0, which Check refuses.
      const double column = i % scan.plane.columns;
      const double row = i / scan.plane.columns;
      for (int k = 0; k < 3; ++k) {
        p.xyz[k] =
            scan.plane.corner[k] + column * scan.plane.columnStep[k] + row * scan.plane.rowStep[k];
      }
      IndexAttributes(i, &p);
      break;
    }
    case Content::kRandom: {
      // Each point takes four consecutive inputs, three for the coordinates and the fourth for the
      // attributes. The index is widened first, as 4 * i would wrap in 32 bits from 2^30 on.
      const uint64_t base = scan.random.seed + 4 * uint64_t{i};
      for (int k = 0; k < 3; ++k) {
        // The top 53 bits fit a double exactly, and scaling by 2^-53 gives a value from 0 up to
        // but not including 1.
        const double u = double(SplitMix(base + k) >> 11) * 0x1.0p-53;
        p.xyz[k] = scan.random.low[k] + (scan.random.high[k] - scan.random.low[k]) * u;
      }
      const uint64_t h = SplitMix(base + 3);
      p.rgb[0] = static_cast<uint8_t>(h);
      p.rgb[1] = static_cast<uint8_t>(h >> 8);
      p.rgb[2] = static_cast<uint8_t>(h >> 16);
      // Colour uses bits 0 to 23, intensity bits 24 to 35 and classification bits 40 and up, so no
      // attribute repeats the bits of another.
      p.intensity = static_cast<int16_t>(static_cast<int>((h >> 24) & 4095) - 2048);
      p.classification = static_cast<uint8_t>((h >> 40) % 32);
      break;
    }
  }
  return p;
}

}  // namespace

namespace {

Scan Header(uint8_t flags, Content content, uint32_t count) {
  Scan scan;
  scan.flags = flags;
  scan.content = content;
  scan.count = count;
  return scan;
}

}  // namespace

Scan StoredScan(uint8_t flags, std::vector<ScanPoint> points) {
  // The size is read before the vector is moved from. If it did not fit 32 bits, Check would
  // report the count as not matching.
  Scan scan = Header(flags, Content::kStored, static_cast<uint32_t>(points.size()));
  scan.points = std::move(points);
  return scan;
}

// No points are made here: they follow from the rule and the index, so a large count costs no
// memory.
Scan LineScan(uint8_t flags, uint32_t count, const LineRule& rule) {
  Scan scan = Header(flags, Content::kLine, count);
  scan.line = rule;
  return scan;
}

Scan PlaneScan(uint8_t flags, uint32_t count, const PlaneRule& rule) {
  Scan scan = Header(flags, Content::kPlane, count);
  scan.plane = rule;
  return scan;
}

Scan RandomScan(uint8_t flags, uint32_t count, const RandomRule& rule) {
  Scan scan = Header(flags, Content::kRandom, count);
  scan.random = rule;
  return scan;
}

// Returns an empty string for a scan that can be written, otherwise the first problem found.
// Decode runs it on what it has read; Encode does not call it, so that is up to whoever builds a
// scan by hand.
std::string Check(const Scan& scan) {
  if ((scan.flags & ~kKnownFlags) != 0) return "unknown flags";
  if (!Finite(scan.origin)) return "coordinate base not finite";
  switch (scan.content) {
    case Content::kStored:
      if (scan.points.size() != scan.count) return "point count does not match the points";
      for (const ScanPoint& p : scan.points) {
        if (!Finite(p.xyz)) return "stored point not finite";
      }
      return "";
    case Content::kLine:
      if (!Finite(scan.line.start) || !Finite(scan.line.step)) return "line not finite";
      return "";
    case Content::kPlane:
      if (!Finite(scan.plane.corner) || !Finite(scan.plane.columnStep) ||
          !Finite(scan.plane.rowStep)) {
        return "plane not finite";
      }
      // Relative divides by the column count.
      if (scan.plane.columns == 0) return "plane without columns";
      return "";
    case Content::kRandom:
      if (!Finite(scan.random.low) || !Finite(scan.random.high)) return "box not finite";
      for (int k = 0; k < 3; ++k) {
        // Equal corners are allowed and make the box flat along that axis.
        if (scan.random.low[k] > scan.random.high[k]) return "box corners out of order";
      }
      return "";
  }
  return "unknown content";
}

std::string Encode(const Scan& scan) {
  Writer w;
  for (char c : kMagic) w.U8(static_cast<uint8_t>(c));
  w.U8(kFormatVersion);
  w.U8(scan.flags);
  w.U8(static_cast<uint8_t>(scan.content));
  w.U32(scan.count);
  w.Xyz(scan.origin);
  Body(w, scan);
  return w.Take();
}

// Builds the result in a local scan and moves it out at the very end, so a refused file leaves
// *scan as it was. The error text is optional and is written only on failure.
bool Decode(std::string_view bytes, Scan* scan, std::string* error) {
  auto fail = [error](const char* why) {
    if (error != nullptr) *error = why;
    return false;
  };
  // The size test has to come first: it makes sure that memcmp and all header reads below stay
  // within the bytes.
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return fail("not an RMZ scan file");
  }
  Reader r(bytes.substr(sizeof kMagic));
  Scan s;
  uint8_t version = 0;
  uint8_t content = 0;
  r.U8(version);
  r.U8(s.flags);
  r.U8(content);
  r.U32(s.count);
  r.Xyz(s.origin);
  // The version is judged before flags and content, so a file of another version is reported as
  // that and not as having unknown flags.
  if (version != kFormatVersion) return fail("unsupported version");
  if ((s.flags & ~kKnownFlags) != 0) return fail("unknown flags");
  // Relies on kRandom having the highest value of the enum; the cast follows only after this test.
  if (content > static_cast<uint8_t>(Content::kRandom)) return fail("unknown content");
  s.content = static_cast<Content>(content);

  const std::string_view body = bytes.substr(kHeaderSize);
  const uint64_t expected =
      s.content == Content::kStored ? uint64_t{s.count} * RecordSize(s.flags) : RuleSize(s.content);
  // The match has to be exact, a byte too many is refused as well. Body depends on it, because
  // Reader does no bounds checks. The product above is 64-bit, so a large count cannot wrap round
  // to a matching size.
  if (body.size() != expected) return fail("file size does not match its header");
  Reader b(body);
  Body(b, s);
  if (const std::string why = Check(s); !why.empty()) {
    if (error != nullptr) *error = why;
    return false;
  }
  *scan = std::move(s);
  return true;
}

// For stored content i must be below the count, since it indexes the vector; the rules compute a
// point for any index except where Relative would divide by 0 columns.
ScanPoint PointAt(const Scan& scan, uint32_t i) {
  ScanPoint p = Relative(scan, i);
  for (int k = 0; k < 3; ++k) p.xyz[k] = scan.origin[k] + p.xyz[k];
  // Relative fills all attributes, so those without a flag are cleared here. A scan in memory thus
  // gives the same points as the one read back from its file, which never held them.
  if (!(scan.flags & 2)) p.rgb[0] = p.rgb[1] = p.rgb[2] = 0;
  if (!(scan.flags & 1)) p.intensity = 0;
  if (!(scan.flags & 16)) p.classification = 0;
  return p;
}

// The caller keeps first + n within the count and gives buffers for n points, with three elements
// per point for xyz and rgb. A null buffer is skipped.
void Fill(const Scan& scan, uint32_t first, uint32_t n, double* xyz, uint8_t* rgb,
          int16_t* intensity, uint8_t* classification) {
  for (uint32_t j = 0; j < n; ++j) {
    const ScanPoint p = PointAt(scan, first + j);
    if (xyz != nullptr) std::memcpy(xyz + 3 * size_t{j}, p.xyz, sizeof p.xyz);
    if (rgb != nullptr) std::memcpy(rgb + 3 * size_t{j}, p.rgb, sizeof p.rgb);
    if (intensity != nullptr) intensity[j] = p.intensity;
    if (classification != nullptr) classification[j] = p.classification;
  }
}

}  // namespace rmz_scan
