// An answer body fed to the decoder in pieces, as the fuzz target answer_body_fuzz reads its
// input and as the decoder tests replay that target's cases. The first byte chooses the coding
// ("deflate" or "gzip"), whether the rest is a body as it came or content that is compressed here
// first (as zlib, raw deflate or gzip), and the bound on decoded bytes; the next eight bytes seed
// the cuts. Fed whole, in 1-byte pieces, in pieces of an odd size and at random cuts, the body
// must give the same answer (refused or not, ended or not) and, when not refused, the same bytes;
// it never hands out more than the bound, and content compressed here comes back as it was when
// it fits the bound.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <kovrane/data_sources/body_decoder.h>

namespace answer_pieces {

struct Result {
  bool accepted = true;
  bool ended = false;
  std::vector<uint8_t> bytes;
  // The bytes of a refused body are dropped, so only an accepted body's bytes must agree.
  bool operator==(const Result& o) const {
    return accepted == o.accepted && ended == o.ended && (!accepted || bytes == o.bytes);
  }
};

// Feeds the body in pieces whose sizes `next` gives; `sane` turns false when the decoder hands
// out more than the bound or miscounts what it handed out.
template <typename Next>
Result Decode(BodyDecoder::Coding coding, uint64_t bound, const std::vector<uint8_t>& body,
              Next next, bool& sane) {
  BodyDecoder decoder(coding, bound);
  Result result;
  size_t at = 0;
  while (at < body.size() && result.accepted) {
    const size_t n = std::min(next(), body.size() - at);
    result.accepted = decoder.Feed(body.data() + at, n, result.bytes);
    at += n;
  }
  result.ended = decoder.Ended();
  if (result.bytes.size() > bound || result.bytes.size() != decoder.Decoded()) sane = false;
  return result;
}

inline std::vector<uint8_t> Compressed(const uint8_t* data, size_t size, int windowBits,
                                       int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::vector<uint8_t> out(deflateBound(&stream, size));
  stream.next_in = const_cast<uint8_t*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.erase(out.end() - stream.avail_out, out.end());  // only ever shrinks
  deflateEnd(&stream);
  return out;
}

// The bounds the first byte chooses among, about the sizes of the cases.
inline constexpr uint64_t kBounds[] = {0, 1, 100, 4096, 65536, 1 << 20, uint64_t{4} << 30};

// Bits of the first byte.
inline constexpr uint8_t kGzip = 1;              // else "deflate"
inline constexpr uint8_t kBoundShift = 1;        // ((byte >> 1) & 7) % 7 indexes kBounds
inline constexpr uint8_t kBestCompression = 16;  // when compressed here: level 9, else 1
inline constexpr uint8_t kRawDeflate = 0x40;     // when compressed here for "deflate"
inline constexpr uint8_t kCompressHere = 0x80;

// An input of the fuzz target: its first byte, the cut seed and the rest.
inline std::string Input(uint8_t mode, uint64_t seed, const std::string& rest) {
  std::string input(1, static_cast<char>(mode));
  input.append(reinterpret_cast<const char*>(&seed), 8);
  return input + rest;
}

// True when the input holds to the rules above (inputs shorter than 9 bytes hold trivially).
inline bool Holds(const uint8_t* data, size_t size) {
  if (size < 9) return true;
  const uint8_t mode = data[0];
  uint64_t seed = 0;
  std::memcpy(&seed, data + 1, 8);
  data += 9;
  size -= 9;
  const BodyDecoder::Coding coding =
      (mode & kGzip) != 0 ? BodyDecoder::Coding::Gzip : BodyDecoder::Coding::Deflate;
  const uint64_t bound = kBounds[((mode >> kBoundShift) & 7) % 7];
  std::vector<uint8_t> body;
  const bool here = (mode & kCompressHere) != 0;
  if (here) {
    const int windowBits = coding == BodyDecoder::Coding::Gzip ? 16 + MAX_WBITS
                           : (mode & kRawDeflate) != 0         ? -MAX_WBITS
                                                               : MAX_WBITS;
    body = Compressed(data, size, windowBits, (mode & kBestCompression) != 0 ? 9 : 1);
    if (body.empty()) return false;
  } else {
    body.assign(data, data + size);
  }

  bool sane = true;
  const Result whole = Decode(
      coding, bound, body, [&] { return body.size(); }, sane);
  const Result bytes = Decode(
      coding, bound, body, [] { return size_t{1}; }, sane);
  const size_t odd = 1 + 2 * (seed % 4000);
  const Result odds = Decode(
      coding, bound, body, [odd] { return odd; }, sane);
  std::mt19937_64 random(seed);
  const Result randoms = Decode(
      coding, bound, body, [&random] { return static_cast<size_t>(random() % 70000); }, sane);
  if (!sane || !(whole == bytes) || !(whole == odds) || !(whole == randoms)) return false;
  if (!here) return true;
  // Content compressed here is a whole stream: it decodes to itself, unless it is larger than
  // the bound.
  const bool fits = size <= bound;
  if (whole.accepted != fits) return false;
  return !fits || (whole.ended && whole.bytes == std::vector<uint8_t>(data, data + size));
}

}  // namespace answer_pieces
