#include <kovrane/data_sources/body_decoder.h>

#include <algorithm>
#include <climits>

namespace {

// The two bytes begin a zlib stream as inflate reads one: method 8 (deflate), a window of at
// most 32 KiB and the header check.
bool IsZlibHeader(uint8_t cmf, uint8_t flg) {
  return (cmf & 0x0f) == Z_DEFLATED && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

}  // namespace

BodyDecoder::BodyDecoder(Coding coding, uint64_t bound) : m_coding(coding), m_bound(bound) {}

BodyDecoder::~BodyDecoder() {
  if (m_started) inflateEnd(&m_stream);
}

bool BodyDecoder::Feed(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
  if (m_failed) return false;
  if (n == 0) return true;
  if (m_ended || (!m_started && !Start(data, n, out)) || !Inflate(data, n, out)) {
    m_failed = true;
    return false;
  }
  return true;
}

bool BodyDecoder::Start(const uint8_t* head, size_t n, std::vector<uint8_t>& out) {
  int windowBits = 16 + MAX_WBITS;
  if (m_coding == Coding::Deflate) {
    if (!m_haveHead && n == 1) {
      // One byte cannot tell zlib from raw deflate: it waits for the next.
      m_head = head[0];
      m_haveHead = true;
      return true;
    }
    const bool zlib = m_haveHead ? IsZlibHeader(m_head, head[0]) : IsZlibHeader(head[0], head[1]);
    windowBits = zlib ? MAX_WBITS : -MAX_WBITS;
  }
  m_stream = z_stream{};
  if (inflateInit2(&m_stream, windowBits) != Z_OK) return false;
  m_started = true;
  if (!m_haveHead) return true;
  m_haveHead = false;
  return Inflate(&m_head, 1, out);
}

bool BodyDecoder::Inflate(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
  if (!m_started) return true;  // the first byte waits for the second
  uint8_t chunk[16384];
  size_t left = n;
  for (;;) {
    const auto slice = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
    m_stream.next_in = const_cast<uint8_t*>(data + (n - left));
    m_stream.avail_in = slice;
    m_stream.next_out = chunk;
    m_stream.avail_out = sizeof chunk;
    const int result = inflate(&m_stream, Z_NO_FLUSH);
    const size_t consumed = slice - m_stream.avail_in;
    left -= consumed;
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return false;
    const size_t produced = sizeof chunk - m_stream.avail_out;
    if (produced > m_bound - m_decoded) return false;
    out.insert(out.end(), chunk, chunk + produced);
    m_decoded += produced;
    if (result == Z_STREAM_END) {
      m_ended = true;
      return left == 0;
    }
    // A chunk that came back full may leave more output in the window: it is asked for before
    // the next piece, so a piece is always handed out whole.
    if (left == 0 && m_stream.avail_out != 0) return true;
    if (consumed == 0 && produced == 0) return left == 0;  // no progress possible
  }
}
