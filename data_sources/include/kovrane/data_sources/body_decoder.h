// Decodes a compressed answer body as it arrives, piece by piece: "deflate" (a zlib stream, or
// raw deflate data as some servers send it) or "gzip". Internal to the library (its tests and
// fuzz targets use it directly).
//
// The decoded bytes are the same however the body is cut into pieces: every piece is decoded
// and handed out whole before the next is asked for, zlib or raw deflate is told apart once the
// first two bytes are there (from the zlib header), and the bound counts each decoded byte once.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class BodyDecoder {
 public:
  enum class Coding { Deflate, Gzip };

  // At most `bound` decoded bytes are handed out for the whole body.
  BodyDecoder(Coding coding, uint64_t bound);
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;
  ~BodyDecoder();

  // Appends to `out` everything the `n` bytes at `data` decode to. False, and the body is
  // refused from then on, when the bytes are no stream of the coding, follow its end, or decode
  // past the bound.
  bool Feed(const uint8_t* data, size_t n, std::vector<uint8_t>& out);
  // The stream ended (with all of it handed out).
  bool Ended() const { return m_ended; }
  // Decoded bytes handed out so far.
  uint64_t Decoded() const { return m_decoded; }

 private:
  bool Start(const uint8_t* head, size_t n, std::vector<uint8_t>& out);
  bool Inflate(const uint8_t* data, size_t n, std::vector<uint8_t>& out);

  Coding m_coding;
  uint64_t m_bound;
  z_stream m_stream{};
  bool m_started = false;
  bool m_ended = false;
  bool m_failed = false;
  // The first byte of a "deflate" body while the second has not come.
  uint8_t m_head = 0;
  bool m_haveHead = false;
  uint64_t m_decoded = 0;
};
