// The decoder of compressed answer bodies: the same bytes however a body is cut into pieces, each
// decoded byte counted once against the bound, and zlib told from raw deflate whatever the size
// of the first piece. Every case of the fuzz target answer_body_fuzz is replayed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <kovrane/data_sources/body_decoder.h>
#include "answer_pieces.h"
#include "test_support/files.h"

namespace {

using answer_pieces::Input;

std::vector<uint8_t> Compress(const std::string& plain, int windowBits) {
  return answer_pieces::Compressed(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                                   windowBits, 1);
}

// Decodes the body fed in `pieces` pieces of (about) equal size; false when it is refused.
bool DecodeIn(BodyDecoder::Coding coding, uint64_t bound, const std::vector<uint8_t>& body,
              size_t pieces, std::vector<uint8_t>& out, bool& ended) {
  BodyDecoder decoder(coding, bound);
  const size_t step = (body.size() + pieces - 1) / pieces;
  for (size_t at = 0; at < body.size(); at += step) {
    if (!decoder.Feed(body.data() + at, std::min(step, body.size() - at), out)) return false;
  }
  ended = decoder.Ended();
  return true;
}

// Bytes that compress no better than about a half.
std::string Noise(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 7;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(i % 2 == 0 ? 'a' + (state >> 24) % 26 : 'k');
  }
  return bytes;
}

struct Coding {
  const char* name;
  BodyDecoder::Coding coding;
  int windowBits;
};
const Coding kCodings[] = {{"zlib", BodyDecoder::Coding::Deflate, MAX_WBITS},
                           {"raw deflate", BodyDecoder::Coding::Deflate, -MAX_WBITS},
                           {"gzip", BodyDecoder::Coding::Gzip, 16 + MAX_WBITS}};

// With the bound at 4096, content of up to 4096 bytes decodes in any number of pieces, and one
// byte more is refused with at most 4096 bytes handed out.
TEST(BodyDecoderTest, EachDecodedByteCountsOnceAgainstTheBound) {
  for (const Coding& c : kCodings) {
    for (size_t size : {size_t{3000}, size_t{4096}, size_t{4097}}) {
      for (size_t pieces : {size_t{1}, size_t{4}, size_t{40}}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", " << size << " bytes in " << pieces);
        const std::string plain = Noise(size);
        const std::vector<uint8_t> body = Compress(plain, c.windowBits);
        std::vector<uint8_t> out;
        bool ended = false;
        const bool accepted = DecodeIn(c.coding, 4096, body, pieces, out, ended);
        EXPECT_EQ(accepted, size <= 4096);
        EXPECT_LE(out.size(), 4096u);
        if (accepted) {
          EXPECT_TRUE(ended);
          EXPECT_EQ(std::string(out.begin(), out.end()), plain);
        }
      }
    }
  }
}

// A piece that decodes to more than one round of output is handed out whole before the end is
// judged: 16,500 zero bytes are a body of a few dozen bytes.
TEST(BodyDecoderTest, APieceIsDecodedWholeBeforeTheEndIsJudged) {
  for (const Coding& c : kCodings) {
    for (size_t zeros : {size_t{16448}, size_t{16500}, size_t{20000}, size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << zeros << " zero bytes");
      const std::vector<uint8_t> body = Compress(std::string(zeros, '\0'), c.windowBits);
      for (size_t pieces : {size_t{1}, size_t{2}, body.size()}) {
        std::vector<uint8_t> out;
        bool ended = false;
        ASSERT_TRUE(DecodeIn(c.coding, uint64_t{4} << 30, body, pieces, out, ended)) << pieces;
        EXPECT_TRUE(ended) << pieces;
        EXPECT_EQ(out, std::vector<uint8_t>(zeros, 0)) << pieces;
      }
    }
  }
}

// The inputs the fuzz target reads, replayed: the answers and its seeds.
TEST(BodyDecoderTest, EveryAnswerGivesTheSameBytesInAnyPieces) {
  using namespace answer_pieces;
  const uint8_t k4096 = 3 << kBoundShift, k4GiB = 6 << kBoundShift;
  const std::string noise = Noise(3000);
  struct Case {
    const char* what;
    std::string input;
  };
  const std::vector<uint8_t> zlib = Compress(noise, MAX_WBITS);
  const Case cases[] = {
      {"zlib at 4096", Input(kCompressHere | k4096, 1, noise)},
      {"gzip at 4096", Input(kCompressHere | kGzip | k4096, 2, noise)},
      {"raw deflate at 4096", Input(kCompressHere | kRawDeflate | k4096, 3, noise)},
      {"raw deflate of zeros",
       Input(kCompressHere | kRawDeflate | k4GiB, 4, std::string(16500, '\0'))},
      {"one over the bound", Input(kCompressHere | k4096, 5, Noise(4097))},
      {"best compression", Input(kCompressHere | kBestCompression | k4GiB, 6, noise + noise)},
      {"empty content", Input(kCompressHere | kGzip | k4GiB, 7, "")},
      {"bytes after the stream", Input(k4GiB, 8, std::string(zlib.begin(), zlib.end()) + "x")},
      {"a stream cut short", Input(k4GiB, 9, std::string(zlib.begin(), zlib.end() - 3))},
      {"a preset dictionary asked for",
       Input(k4GiB, 10, std::string("\x78\xbb\x00\x00\x00\x01", 6))},
      {"no stream", Input(k4GiB | kGzip, 11, "plain text, not compressed")},
      {"one byte", Input(k4GiB, 12, "x")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Holds(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size())) << c.what;
  }
  const std::filesystem::path corpus =
      std::filesystem::path(KOVRANE_FUZZ_CORPUS) / "answer_body_fuzz";
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string input = test_support::ReadFile(entry.path());
    EXPECT_TRUE(Holds(reinterpret_cast<const uint8_t*>(input.data()), input.size()))
        << entry.path();
    ++seeds;
  }
  EXPECT_GT(seeds, 0u);
}

// zlib is told from raw deflate by the first two bytes, also when they come one by one.
TEST(BodyDecoderTest, ZlibOrRawWaitsForTheSecondByte) {
  for (int windowBits : {MAX_WBITS, -MAX_WBITS}) {
    const std::string plain = Noise(5000);
    const std::vector<uint8_t> body = Compress(plain, windowBits);
    BodyDecoder decoder(BodyDecoder::Coding::Deflate, uint64_t{1} << 20);
    std::vector<uint8_t> out;
    ASSERT_TRUE(decoder.Feed(body.data(), 1, out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(decoder.Feed(body.data() + 1, body.size() - 1, out));
    EXPECT_TRUE(decoder.Ended());
    EXPECT_EQ(std::string(out.begin(), out.end()), plain) << windowBits;
    // Nothing may follow the end, and once refused a body stays refused.
    EXPECT_FALSE(decoder.Feed(body.data(), 1, out));
    EXPECT_FALSE(decoder.Feed(nullptr, 0, out));
  }
  // A body of one byte is no whole stream of either kind.
  BodyDecoder one(BodyDecoder::Coding::Deflate, 100);
  std::vector<uint8_t> out;
  EXPECT_TRUE(one.Feed(reinterpret_cast<const uint8_t*>("\x78"), 1, out));
  EXPECT_FALSE(one.Ended());
}

}  // namespace
