// The transfers of web and Azure accounts over libcurl.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string_view>

#include <kovrane/base/kv_file.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/data_sources/body_decoder.h>
#include <kovrane/data_sources/curl_callbacks.h>
#include <kovrane/data_sources/data_source_curl.h>
#include <kovrane/data_sources/object_names.h>
#include <kovrane/logging/logger.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/paths.h>
#include "KvHttpR02/curl_setup/curl_setup.h"

namespace {

constexpr long kTimeoutSeconds = 60;
constexpr long kReceiveBufferSize = 524288;
constexpr uint64_t kUnknownSize = std::numeric_limits<uint64_t>::max();
std::atomic<uint64_t> g_maxDecodedSize{DataSourceAccountCURL::kDefaultMaxDecodedSize};

NativeLogging::ILogger* Log() {
  return NativeLogging::LoggingManager::GetLogger(kCurlLogNamespace);
}

bool StartsWith(const std::u16string& text, const char16_t* prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool IsWebURL(const std::u16string& url) {
  return StartsWith(url, u"http:") || StartsWith(url, u"https:");
}

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The path of a "file:///" URL as the system holds it: a drive-letter path ("file:///C:/x" gives
// "C:/x"), else the POSIX path after the three slashes ("file:///srv/x" gives "/srv/x").
std::u16string LocalPathOf(const std::u16string& url) {
  const std::u16string rest = url.substr(8);
  if (rest.size() >= 2 && IsAsciiLetter(rest[0]) && rest[1] == u':') return rest;
  return u"/" + rest;
}

// The URL libcurl gets: a "file:///C:/..." URL names the host path of that Windows path; one with
// a POSIX path ("file:///srv/x") goes as it is.
std::string CurlURL(const std::u16string& url) {
  if (StartsWith(url, u"file:///")) return "file://" + platform::ToHostPath(LocalPathOf(url));
  return ToUtf8(url);
}

char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; }

// The scheme of `url` in lower case ("https"), as libcurl finds one: letters, digits, "+", "-"
// and "." after a first letter, then ":/". Empty when there is none (libcurl then guesses it from
// the host name, among the schemes the transfer allows).
std::u16string SchemeOf(const std::u16string& url) {
  size_t i = 0;
  while (i < url.size() && (IsAsciiLetter(url[i]) ||
                            (i > 0 && ((url[i] >= u'0' && url[i] <= u'9') || url[i] == u'+' ||
                                       url[i] == u'-' || url[i] == u'.')))) {
    ++i;
  }
  if (i == 0 || i + 1 >= url.size() || url[i] != u':' || url[i + 1] != u'/') return u"";
  std::u16string scheme = url.substr(0, i);
  for (char16_t& c : scheme) c = LowerAscii(c);
  return scheme;
}

// True when the prefix path makes the account one of "file:" objects.
bool IsFilePrefix(const DataSourceURL& prefix) { return SchemeOf(prefix.getPath()) == u"file"; }

// The schemes libcurl may speak for an account: "file" only under a "file:" prefix.
const char* AllowedProtocols(bool file) { return file ? "file,http,https" : "http,https"; }

// The URL as logs may show it: without the query (the access signature) and without the
// credentials of a "user:password@" before the host.
std::u16string ForLog(const std::u16string& url) {
  return withoutCredentialsAndQuery(url, nullptr);
}

// The URL as logs may show it (ForLog), followed by the one libcurl was given where that differs
// ("file:///C:/x" sent as "file:///x").
std::u16string Shown(const std::u16string& url) {
  std::u16string shown = ForLog(url);
  const std::string sent = CurlURL(url);
  if (sent != ToUtf8(url)) shown += u" (sent as " + ForLog(WString(sent.c_str(), true)) + u")";
  return shown;
}

// True, with an ERROR line that names the URL and why, when the account hands `url` to no
// transfer: a scheme other than http and https ("file" too under a "file:" prefix), or text that
// would end the request line early.
bool RefusedURL(const char* operation, const char* doing, const std::u16string& url,
                const std::string& curlURL, bool fileAllowed) {
  const std::u16string scheme = SchemeOf(url);
  const std::u16string shown = Shown(url);
  if (!scheme.empty() && scheme != u"http" && scheme != u"https" &&
      !(fileAllowed && scheme == u"file")) {
    Log()->ErrorPrintf(
        "%s() : refused the URL %ls, while trying to %s it: a web account speaks http and https "
        "only, and file only under a \"file:\" prefix path, not %ls",
        operation, shown.c_str(), doing, scheme.c_str());
    return true;
  }
  if (!kv_curl::IsFieldText(curlURL)) {
    Log()->ErrorPrintf(
        "%s() : refused the URL %ls, while trying to %s it: it holds a line break or a zero "
        "character",
        operation, shown.c_str(), doing);
    return true;
  }
  return false;
}

// A refused option fails the transfer before it runs; logged like a failed transfer, with the
// option's name (never its value: it may hold the proxy's credentials).
void LogRefusedOption(const char* operation, const kv_curl::Options& options, const char* doing,
                      const std::u16string& url) {
  const std::u16string shown = Shown(url);
  Log()->ErrorPrintf("%s() : CURL refused option %s with response [%s], while trying to %s %ls",
                     operation, options.Refused().c_str(), curl_easy_strerror(options.Code()),
                     doing, shown.c_str());
}

// Text that would break a header line or the quoted file name of one.
bool BreaksHeader(const std::string& text) {
  return !kv_curl::IsFieldText(text) || text.find('"') != std::string::npos;
}

// A handle lent for an earlier transfer as well keeps none of its options or headers (its
// connection stays).
void ForgetEarlierTransfer(CURLHandle& handle) {
  curl_easy_reset(handle.getHandle());
  if (handle.headers() != nullptr) curl_slist_free_all(handle.headers());
  handle.headers() = nullptr;
}

long ResponseCode(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::string Decimal(uint64_t value) {
  char digits[24];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// What the header of one answer says about its body. A status line begins a new answer (after
// an interim or a proxy answer), whose fields alone count.
struct AnswerHeader {
  enum class Coding { None, Deflate, Gzip, Unknown };

  HeaderMap* headers = nullptr;
  kv_curl::ContentLength length;
  Coding coding = Coding::None;

  void File(std::string_view line) {
    if (kv_curl::IsStatusLine(line)) {
      length.Reset();
      coding = Coding::None;
      return;
    }
    std::string_view name, value;
    if (!kv_curl::SplitHeaderField(line, name, value)) return;
    if (kv_curl::SameFieldName(name, "Content-Length")) {
      length.Add(value);
    } else if (kv_curl::SameFieldName(name, "Content-Encoding")) {
      AddCodings(value);
    }
  }

  // One coding at most besides "identity"; one this download cannot decode, or a second one,
  // makes the body unreadable.
  void AddCodings(std::string_view list) {
    for (;;) {
      const size_t comma = list.find(',');
      std::string_view member = list.substr(0, comma);
      while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) {
        member.remove_prefix(1);
      }
      while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) {
        member.remove_suffix(1);
      }
      if (!member.empty() && !kv_curl::SameFieldName(member, "identity")) {
        Coding named = Coding::Unknown;
        if (kv_curl::SameFieldName(member, "deflate")) named = Coding::Deflate;
        if (kv_curl::SameFieldName(member, "gzip") || kv_curl::SameFieldName(member, "x-gzip")) {
          named = Coding::Gzip;
        }
        coding = coding == Coding::None ? named : Coding::Unknown;
      }
      if (comma == std::string_view::npos) return;
      list.remove_prefix(comma + 1);
    }
  }
};

// Files the line in the AnswerHeader behind `user` and in its header map.
size_t AnswerHeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<AnswerHeader*>(user);
  answer->File(std::string_view(data, size * count));
  return headerCallback(data, size, count, answer->headers);
}

// A whole-object download appends only the body of a 200 answer with a length (any body for
// other schemes): an answer the response check will refuse is dropped as it arrives, so an
// endless chunked body never piles up in memory. A web body stops the transfer once it passes
// its Content-Length or, decoded, the bound on decoded bytes; it is decoded here, not by
// libcurl, so that a compressed stream cut short is known.
struct WholeDownload {
  WholeDownload(CURL* easy_, bool web_, std::vector<uint8_t>* bytes_, const CURLHandle* handle_)
      : easy(easy_), web(web_), bytes(bytes_), handle(handle_) {}

  CURL* easy;
  bool web;
  std::vector<uint8_t>* bytes;
  const CURLHandle* handle;
  AnswerHeader answer;
  uint64_t received = 0;                 // body bytes as sent (after chunking, before decoding)
  uint64_t kept = 0;                     // body bytes kept, when not encoded
  std::unique_ptr<BodyDecoder> decoder;  // made at the encoded body's first bytes
  const char* problem = nullptr;         // why the body was refused, for the log
  bool sized = false;                    // room for a local file's bytes was made

  size_t Refuse(const char* why) {
    problem = why;
    return 0;
  }

  // The answer's body arrived whole: as many bytes as its Content-Length, and a compressed
  // stream to its end.
  bool Whole() {
    if (answer.length.Conflicting()) {
      problem = "the answer's Content-Length headers disagree";
    } else if (!answer.length.Present() || received != answer.length.Value()) {
      problem = "the answer's body is shorter than its Content-Length";
    } else if (answer.coding != AnswerHeader::Coding::None &&
               (decoder == nullptr || !decoder->Ended())) {
      problem = "the answer's compressed body ends before its stream does";
    }
    return problem == nullptr;
  }
};

constexpr char kStopped[] = "the download was stopped: its data source was destroyed";

// A local file's bytes go into room made once for as many as libcurl found the file to hold,
// not into a buffer that grows piece by piece. A size it cannot hold makes no room (the bytes
// then fail as they arrive).
void ReserveForFile(WholeDownload& download) {
  download.sized = true;
  curl_off_t length = -1;
  if (curl_easy_getinfo(download.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length <= 0) {
    return;
  }
  std::vector<uint8_t>& bytes = *download.bytes;
  if (static_cast<uint64_t>(length) > bytes.max_size() - bytes.size()) return;
  try {
    bytes.reserve(bytes.size() + static_cast<size_t>(length));
  } catch (const std::exception&) {
  }
}

size_t WholeDownloadWrite(char* data, size_t size, size_t count, void* user) {
  auto* download = static_cast<WholeDownload*>(user);
  if (download->handle->stopRequested()) return download->Refuse(kStopped);
  if (!download->web) {
    if (!download->sized) ReserveForFile(*download);
    return writeToBufferCallback(data, size, count, download->bytes);
  }
  const size_t n = size * count;
  const AnswerHeader& answer = download->answer;
  if (ResponseCode(download->easy) != 200) return n;  // dropped
  if (answer.length.Conflicting()) {
    return download->Refuse("the answer's Content-Length headers disagree");
  }
  if (!answer.length.Present()) return n;  // dropped
  if (answer.coding == AnswerHeader::Coding::Unknown) {
    return download->Refuse("the answer's Content-Encoding is not one that was asked for");
  }
  const uint64_t promised = answer.length.Value();
  if (download->received > promised || n > promised - download->received) {
    return download->Refuse("the answer's body is longer than its Content-Length");
  }
  download->received += n;
  const uint64_t bound = DataSourceAccountCURL::getMaxDecodedSize();
  if (answer.coding != AnswerHeader::Coding::None) {
    if (download->decoder == nullptr) {
      download->decoder = std::make_unique<BodyDecoder>(answer.coding == AnswerHeader::Coding::Gzip
                                                            ? BodyDecoder::Coding::Gzip
                                                            : BodyDecoder::Coding::Deflate,
                                                        bound);
    }
    if (!download->decoder->Feed(reinterpret_cast<const uint8_t*>(data), n, *download->bytes)) {
      return download->Refuse(
          "the answer's compressed body is no single stream of its coding within the bound on "
          "decoded bytes");
    }
    return n;
  }
  if (download->kept > bound || n > bound - download->kept) {
    return download->Refuse("the answer's body is larger than the bound on decoded bytes");
  }
  const size_t written = writeToBufferCallback(data, size, count, download->bytes);
  download->kept += written;
  return written;
}

// Stops the transfer once its data source is destroyed, also while a slow server sends nothing.
int WholeDownloadProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* download = static_cast<WholeDownload*>(user);
  if (!download->handle->stopRequested()) return 0;
  download->problem = kStopped;
  return 1;  // aborts the transfer
}

// True when libcurl opens the host path of the "file:" URL `curlURL` as it stands: plain
// segments with nothing its URL parsing changes (no escapes, query, fragment, dot segments or
// doubled slashes).
bool IsPlainFileURL(const std::string& curlURL) {
  constexpr std::string_view kScheme = "file:///";
  if (curlURL.size() <= kScheme.size() || curlURL.compare(0, kScheme.size(), kScheme) != 0) {
    return false;
  }
  const std::string_view path = std::string_view(curlURL).substr(kScheme.size() - 1);
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '-' || c == '_' || c == '~';
  };
  if (!std::all_of(path.begin(), path.end(), plain)) return false;
  for (size_t start = 1; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if ((segment.empty() && end != path.size()) || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// Bytes of a whole local file go through a chunk of this size, which stays in the cache, into
// room made once for them.
constexpr size_t kFileChunk = 64 * 1024;

enum class LocalRead { Done, Stopped, NotTaken };

// Appends the bytes of the regular file at `path` as libcurl's "file:" transfer does (as many as
// the file held when it was opened, fewer when it ends first), into room made once for them.
// NotTaken, with `bytes` as they were, where the file is none that this road takes (a link, a FIFO,
// an empty or unreadable file) or memory runs out: libcurl then reads it.
LocalRead ReadLocalFile(const std::u16string& path, std::vector<uint8_t>& bytes,
                        const CURLHandle& handle) {
  std::unique_ptr<platform::File> file;
  uint64_t size = 0;
  if (!platform::Env::Current()
           ->OpenFileNoFollow(path, platform::FileAccess::kRead,
                              platform::FileDisposition::kOpenExisting, &file)
           .ok() ||
      !file->GetSize(&size).ok() || size == 0 || size > bytes.max_size() - bytes.size()) {
    return LocalRead::NotTaken;
  }
  const size_t before = bytes.size();
  try {
    bytes.reserve(before + static_cast<size_t>(size));
    uint8_t chunk[kFileChunk];
    for (uint64_t offset = 0; offset < size;) {
      if (handle.stopRequested()) {
        bytes.resize(before);
        return LocalRead::Stopped;
      }
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(kFileChunk, size - offset));
      size_t got = 0;
      if (!file->ReadAt(offset, chunk, piece, &got).ok()) {
        bytes.resize(before);
        return LocalRead::NotTaken;
      }
      bytes.insert(bytes.end(), chunk, chunk + got);
      if (got < piece) break;  // the file ended first
      offset += got;
    }
  } catch (const std::exception&) {
    bytes.resize(before);
    return LocalRead::NotTaken;
  }
  return LocalRead::Done;
}

// Inflates a zlib stream in one pass with a growing output; false (bytes untouched) when the
// bytes are no complete zlib stream or would inflate past the limit.
bool InflateInPlace(std::vector<uint8_t>& bytes, size_t from) {
  if (bytes.size() <= from) return false;
  // Bytes without a zlib header (method, window size and check bits) are none, known before an
  // output is made for them.
  if (bytes.size() - from < 2) return false;
  const unsigned header = (unsigned{bytes[from]} << 8) | bytes[from + 1];
  if ((bytes[from] & 0x0F) != Z_DEFLATED || (bytes[from] >> 4) > 7 || header % 31 != 0) {
    return false;
  }
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  const uint64_t limit = DataSourceAccountCURL::getMaxDecodedSize();
  std::vector<uint8_t> out(std::min<uint64_t>(std::max<size_t>(bytes.size() - from, 4096), limit));
  stream.next_in = bytes.data() + from;
  stream.avail_in = static_cast<uInt>(std::min<size_t>(bytes.size() - from, UINT32_MAX));
  size_t produced = 0;
  int result = Z_OK;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min<uint64_t>(out.size() * 2, limit));
    }
    stream.next_out = out.data() + produced;
    stream.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT32_MAX));
    const uInt before = stream.avail_out;
    result = inflate(&stream, Z_NO_FLUSH);
    produced += before - stream.avail_out;
    if (result != Z_OK) break;
    if (stream.avail_in == 0 && stream.avail_out != 0) break;  // input ends inside the stream
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END || stream.avail_in != 0) return false;
  out.resize(produced);
  bytes.resize(from);
  bytes.insert(bytes.end(), out.begin(), out.end());
  return true;
}

// One range of a multi transfer and what its answer must be.
struct RangeTransfer {
  CURL* easy = nullptr;
  DataSourceRange* range = nullptr;
  HeaderMap headers;
  AnswerHeader answer;
  bool web = true;
  std::string rangeText;
  uint64_t startSize = 0;  // the window's size before the transfer
};

std::string HeaderValue(const HeaderMap& headers, const char* name) {
  for (const auto& [key, value] : headers) {
    if (kv_curl::SameFieldName(key, name)) return value;
  }
  return std::string();
}

// The one Content-Length of a range answer that is stored as it is; -1 without one, or when its
// lengths disagree or its body is encoded.
int64_t RangeAnswerLength(const RangeTransfer& transfer) {
  const AnswerHeader& answer = transfer.answer;
  if (!answer.length.Present() || answer.length.Conflicting() ||
      answer.coding != AnswerHeader::Coding::None || answer.length.Value() > INT64_MAX) {
    return -1;
  }
  return static_cast<int64_t>(answer.length.Value());
}

// The "bytes first-last/total" of a Content-Range value; false when it is none.
bool ParseContentRange(const std::string& value, uint64_t& first, uint64_t& end, uint64_t& total,
                       bool& totalKnown) {
  const char* text = value.c_str();
  const char* stop = text + value.size();
  if (value.rfind("bytes ", 0) != 0) return false;
  auto parsed = std::from_chars(text + 6, stop, first);
  if (parsed.ec != std::errc() || parsed.ptr == stop || *parsed.ptr != '-') return false;
  parsed = std::from_chars(parsed.ptr + 1, stop, end);
  if (parsed.ec != std::errc() || parsed.ptr == stop || *parsed.ptr != '/') return false;
  totalKnown = std::from_chars(parsed.ptr + 1, stop, total).ec == std::errc();
  return end >= first;
}

// 206 with "bytes first-last/total" for the asked range (its end may be the object's end), or
// 200 carrying the whole object when the range starts at 0 and covers it.
bool RangeAnswerMatches(const RangeTransfer& transfer) {
  if (!transfer.web) return true;
  const uint64_t offset = transfer.range->offset;
  const uint64_t last = offset + transfer.range->length - 1;
  const long code = ResponseCode(transfer.easy);
  const int64_t length = RangeAnswerLength(transfer);
  if (code == 200) {
    return offset == 0 && length >= 0 && static_cast<uint64_t>(length) <= transfer.range->length;
  }
  if (code != 206 || length < 0) return false;
  uint64_t first = 0, end = 0, total = 0;
  bool totalKnown = false;
  if (!ParseContentRange(HeaderValue(transfer.headers, "Content-Range"), first, end, total,
                         totalKnown)) {
    return false;
  }
  if (first != offset || end > last) return false;
  return end == last || (totalKnown && end + 1 == total);
}

// A finished answer brought every byte it announced: a 206 as many as its Content-Range spans.
bool RangeArrivedWhole(const RangeTransfer& transfer) {
  if (!transfer.web) return true;
  const uint64_t arrived = transfer.range->target.GetSize() - transfer.startSize;
  const int64_t length = RangeAnswerLength(transfer);
  if (ResponseCode(transfer.easy) == 200) {
    return length >= 0 && arrived == static_cast<uint64_t>(length);
  }
  uint64_t first = 0, end = 0, total = 0;
  bool totalKnown = false;
  return ParseContentRange(HeaderValue(transfer.headers, "Content-Range"), first, end, total,
                           totalKnown) &&
         arrived == end - first + 1;
}

size_t RangeWrite(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<RangeTransfer*>(user);
  if (!RangeAnswerMatches(*transfer)) return 0;  // no error page lands in the caller's window
  return writeToRangeCallback(data, size, count, &transfer->range->target);
}

}  // namespace

// ---- Settings

void DataSourceAccountCURL::setMaxDecodedSize(uint64_t bytes) { g_maxDecodedSize.store(bytes); }

uint64_t DataSourceAccountCURL::getMaxDecodedSize() { return g_maxDecodedSize.load(); }

// ---- Options

kv_curl::Options& DataSourceAccountCURL::setCommonOptions(kv_curl::Options& options,
                                                          const std::string& url) {
  // Neither the URL nor a redirect (none is followed) reaches another scheme.
  const char* protocols = AllowedProtocols(IsFilePrefix(m_prefixPath));
  options.Set(CURLOPT_URL, url.c_str())
      .Set(CURLOPT_PROTOCOLS_STR, protocols)
      .Set(CURLOPT_REDIR_PROTOCOLS_STR, protocols)
      .Set(CURLOPT_TIMEOUT, kTimeoutSeconds)
      .Set(CURLOPT_HEADERFUNCTION, headerCallback);
  kv_curl::SecureTransport(
      options, m_caFile.empty() ? std::string() : platform::ToHostPath(std::string_view(m_caFile)));
  return kv_curl::FixedProxy(options, m_proxyUrl, m_proxyUser, m_proxyPassword);
}

// ---- URL-level transfers

DataSourceStatus DataSourceAccountCURL::downloadBlobSync(const DataSourceURL& url,
                                                         std::shared_ptr<DataSourceBuffer> buffer,
                                                         const DataSourceSession&,
                                                         std::shared_ptr<CURLHandle> handle) {
  auto bytes = buffer != nullptr ? buffer->getBuffer() : nullptr;
  if (bytes == nullptr || handle == nullptr) return DataSourceStatus::Status_Error_Download;
  const std::u16string& wide = url.getPath();
  const std::string curlURL = CurlURL(wide);
  if (RefusedURL("downloadBlobSync", "download", wide, curlURL, IsFilePrefix(m_prefixPath))) {
    return DataSourceStatus::Status_Error_Download;
  }
  const bool web = IsWebURL(wide);
  const size_t before = bytes->size();
  CURL* easy = handle->getHandle();
  HeaderMap headers;
  WholeDownload download{easy, web, bytes.get(), handle.get()};
  download.answer.headers = &headers;

  CURLcode code = CURLE_FAILED_INIT;
  bool refused = false;
  // A local file is read here, straight into the buffer.
  LocalRead local = LocalRead::NotTaken;
  if (easy != nullptr && !web && IsPlainFileURL(curlURL)) {
    local = ReadLocalFile(LocalPathOf(wide), *bytes, *handle);
  }
  if (local == LocalRead::Done) {
    code = CURLE_OK;
  } else if (local == LocalRead::Stopped) {
    code = CURLE_WRITE_ERROR;
    download.problem = kStopped;
  } else if (easy != nullptr && kv_curl::IsFieldText(curlURL)) {
    ForgetEarlierTransfer(*handle);
    kv_curl::Options options(easy);
    setCommonOptions(options, curlURL)
        .Set(CURLOPT_UPLOAD, 0L)
        .Set(CURLOPT_WRITEFUNCTION, WholeDownloadWrite)
        .Set(CURLOPT_WRITEDATA, &download)
        .Hint(CURLOPT_BUFFERSIZE, kReceiveBufferSize)
        .Set(CURLOPT_HEADERFUNCTION, AnswerHeaderCallback)
        .Set(CURLOPT_HEADERDATA, &download.answer)
        .Set(CURLOPT_ACCEPT_ENCODING, "deflate")
        .Set(CURLOPT_HTTP_CONTENT_DECODING, 0L)
        .Set(CURLOPT_XFERINFOFUNCTION, WholeDownloadProgress)
        .Set(CURLOPT_XFERINFODATA, &download)
        .Set(CURLOPT_NOPROGRESS, 0L);
    if (options.ok()) {
      code = curl_easy_perform(easy);
      if (code != CURLE_OK) handle->renew();
    } else {
      code = options.Code();
      refused = true;
      LogRefusedOption("downloadBlobSync", options, "download", wide);
    }
  }
  DataSourceStatus status = DataSourceStatus::Status_OK;
  const std::u16string shown = Shown(wide);
  if (code != CURLE_OK) {
    if (download.problem != nullptr) {
      Log()->ErrorPrintf("downloadBlobSync() : %s, while trying to download %ls", download.problem,
                         shown.c_str());
    } else if (!refused) {
      Log()->ErrorPrintf(
          "downloadBlobSync() : CURL failed with response [%s], while trying to download %ls",
          curl_easy_strerror(code), shown.c_str());
    }
    status = DataSourceStatus::Status_Error_Download;
  } else if (web && !IsResponseOK(headers)) {
    status = DataSourceStatus::Status_Error_Open;
  } else if (web && !download.Whole()) {
    Log()->ErrorPrintf("downloadBlobSync() : %s, while trying to download %ls", download.problem,
                       shown.c_str());
    status = DataSourceStatus::Status_Error_Download;
  }
  if (!web && status.isOK()) InflateInPlace(*bytes, before);
  if (!status.isOK()) bytes->resize(before);  // nothing of a failed transfer is kept
  return status;
}

DataSourceStatus DataSourceAccountCURL::downloadBlobsSync(const DataSourceURL& url,
                                                          std::vector<DataSourceRange>& ranges,
                                                          const DataSourceSession&) {
  // A pooled multi handle: its connections stay open for the next ranged read.
  const std::shared_ptr<CURLMultiHandle> lent = getCURLMultiHandle();
  CURLM* multi = lent->getHandle();
  if (multi == nullptr) return DataSourceStatus::Status_Error;
  const std::string curlURL = CurlURL(url.getPath());
  const bool web = IsWebURL(url.getPath());
  DataSourceStatus status = DataSourceStatus::Status_OK;
  if (RefusedURL("downloadBlobsSync", "download", url.getPath(), curlURL,
                 IsFilePrefix(m_prefixPath))) {
    status = DataSourceStatus::Status_Error_Download;
  }

  std::vector<RangeTransfer> transfers(ranges.size());
  for (size_t i = 0; i < ranges.size() && status.isOK(); ++i) {
    RangeTransfer& transfer = transfers[i];
    transfer.range = &ranges[i];
    transfer.web = web;
    transfer.startSize = ranges[i].target.GetSize();
    transfer.answer.headers = &transfer.headers;
    if (ranges[i].length == 0) {
      status = DataSourceStatus::Status_Error_Download;
      break;
    }
    transfer.easy = lent->easy(i);
    if (transfer.easy == nullptr) {
      status = DataSourceStatus::Status_Error_Download;
      break;
    }
    transfer.rangeText =
        Decimal(ranges[i].offset) + "-" + Decimal(ranges[i].offset + ranges[i].length - 1);
    kv_curl::Options options(transfer.easy);
    setCommonOptions(options, curlURL)
        .Set(CURLOPT_UPLOAD, 0L)
        .Set(CURLOPT_WRITEFUNCTION, RangeWrite)
        .Set(CURLOPT_WRITEDATA, &transfer)
        .Hint(CURLOPT_BUFFERSIZE,
              static_cast<long>(std::min<uint64_t>(ranges[i].length, CURL_MAX_READ_SIZE)))
        .Set(CURLOPT_HEADERFUNCTION, AnswerHeaderCallback)
        .Set(CURLOPT_HEADERDATA, &transfer.answer)
        .Set(CURLOPT_RANGE, transfer.rangeText.c_str())
        .Set(CURLOPT_PRIVATE, &transfer);
    if (!options.ok()) {
      LogRefusedOption("downloadBlobsSync", options, "download", url.getPath());
      status = DataSourceStatus::Status_Error_Download;
      break;
    }
    if (curl_multi_add_handle(multi, transfer.easy) != CURLM_OK) {
      transfer.easy = nullptr;  // not to be removed
      status = DataSourceStatus::Status_Error_Download;
      break;
    }
  }

  int running = 1;
  while (running != 0 && status.isOK()) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      status = DataSourceStatus::Status_Error_Download;
      break;
    }
    if (running != 0 && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      status = DataSourceStatus::Status_Error_Download;
      break;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      RangeTransfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      if (message->msg != CURLMSG_DONE || message->data.result != CURLE_OK || transfer == nullptr ||
          !RangeAnswerMatches(*transfer) || !RangeArrivedWhole(*transfer)) {
        // What came of a short answer is not reported as data.
        if (transfer != nullptr) transfer->range->target.SetSize(transfer->startSize);
        status = DataSourceStatus::Status_Error_Download;
        break;
      }
    }
  }

  for (RangeTransfer& transfer : transfers) {
    if (transfer.easy != nullptr) curl_multi_remove_handle(multi, transfer.easy);
  }
  if (!status.isOK()) lent->renew();
  return status;
}

uint64_t DataSourceAccountCURL::getSize(const DataSourceURL& url, const DataSourceSession&) {
  kv_curl::GlobalInit();
  const std::string curlURL = CurlURL(url.getPath());
  if (RefusedURL("getSize", "get the size of", url.getPath(), curlURL,
                 IsFilePrefix(m_prefixPath))) {
    return kUnknownSize;
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return kUnknownSize;
  HeaderMap headers;
  AnswerHeader answer;
  answer.headers = &headers;
  kv_curl::Options options(easy);
  setCommonOptions(options, curlURL)
      .Set(CURLOPT_WRITEFUNCTION, discardCallback)
      .Set(CURLOPT_HEADERFUNCTION, AnswerHeaderCallback)
      .Set(CURLOPT_HEADERDATA, &answer)
      .Set(CURLOPT_NOBODY, 1L);
  if (!options.ok()) LogRefusedOption("getSize", options, "get the size of", url.getPath());
  const CURLcode code = options.ok() ? curl_easy_perform(easy) : options.Code();
  const bool web = IsWebURL(url.getPath());
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // A web answer's size is its one Content-Length, whatever the case of its name.
  if (web) {
    length = answer.length.Present() && !answer.length.Conflicting() &&
                     answer.length.Value() <= INT64_MAX
                 ? static_cast<curl_off_t>(answer.length.Value())
                 : -1;
  }
  const bool answered = code == CURLE_OK && (!web || ResponseCode(easy) == 200);
  curl_easy_cleanup(easy);
  if (!answered || length < 0) return kUnknownSize;
  return static_cast<uint64_t>(length);
}

DataSourceStatus DataSourceAccountCURL::upload(const char* operation, const DataSourceURL& url,
                                               const std::string& fileName, uint64_t size,
                                               std::shared_ptr<DataSourceBuffer> buffer,
                                               std::shared_ptr<CURLHandle> handle) {
  auto bytes = buffer != nullptr ? buffer->getBuffer() : nullptr;
  if (bytes == nullptr || handle == nullptr || handle->getHandle() == nullptr) {
    return DataSourceStatus::Status_Error_Upload;
  }
  const std::string curlURL = CurlURL(url.getPath());
  if (RefusedURL(operation, "upload", url.getPath(), curlURL, IsFilePrefix(m_prefixPath))) {
    return DataSourceStatus::Status_Error_Upload;
  }
  // The name goes between double quotes into a header line.
  if (BreaksHeader(fileName)) return DataSourceStatus::Status_Error_Upload;
  CURL* easy = handle->getHandle();
  ForgetEarlierTransfer(*handle);
  curl_slist*& list = handle->headers();
  list = curl_slist_append(list, "Content-Type: text/plain");
  list = curl_slist_append(list, ("Content-Length: " + Decimal(size)).c_str());
  list = curl_slist_append(
      list, ("Content-Disposition: attachment; filename=\"" + fileName + "\"").c_str());

  HeaderMap headers;
  UploadSource source{bytes.get(), 0};
  kv_curl::Options options(easy);
  setCommonOptions(options, curlURL)
      .Set(CURLOPT_HTTPHEADER, list)
      .Set(CURLOPT_UPLOAD, 1L)
      .Set(CURLOPT_WRITEFUNCTION, discardCallback)
      .Set(CURLOPT_READFUNCTION, readFromBufferCallback)
      .Set(CURLOPT_READDATA, &source)
      .Set(CURLOPT_HEADERDATA, &headers)
      .Set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
  if (!options.ok()) LogRefusedOption(operation, options, "upload", url.getPath());
  const CURLcode code = options.ok() ? curl_easy_perform(easy) : options.Code();
  const long answer = ResponseCode(easy);
  if (options.ok() && code != CURLE_OK) handle->renew();  // `easy` is not used after this
  const bool taken =
      code == CURLE_OK && (!IsWebURL(url.getPath()) || (answer >= 200 && answer < 300));
  if (!taken) return DataSourceStatus::Status_Error_Upload;  // the bytes stay for a retry
  bytes->clear();
  return DataSourceStatus::Status_OK;
}

DataSourceStatus DataSourceAccountCURL::uploadBlobSync(const DataSourceURL& url,
                                                       std::shared_ptr<DataSourceBuffer> buffer,
                                                       std::shared_ptr<CURLHandle> handle) {
  auto bytes = buffer != nullptr ? buffer->getBuffer() : nullptr;
  if (bytes == nullptr) return DataSourceStatus::Status_Error_Upload;
  return upload("uploadBlobSync", url, CurlURL(url.getPath()), bytes->size(), buffer,
                std::move(handle));
}

DataSourceStatus DataSourceAccountCURL::uploadFileSync(const DataSourceURL& url,
                                                       const std::u16string& name,
                                                       std::shared_ptr<DataSourceBuffer> buffer,
                                                       std::shared_ptr<CURLHandle> handle) {
  auto bytes = buffer != nullptr ? buffer->getBuffer() : nullptr;
  if (bytes == nullptr) return DataSourceStatus::Status_Error_Upload;
  uint64_t size = bytes->size();
  if (RefusedURL("uploadFileSync", "upload", url.getPath(), CurlURL(url.getPath()),
                 IsFilePrefix(m_prefixPath))) {
    return DataSourceStatus::Status_Error_Upload;
  }
  if (!IsWebURL(url.getPath())) {
    // Sized from the local file that the URL names.
    KvFile file;
    if (file.Open(url.getPath().c_str(), KvFile::AccessRead) != KovraneStatus::SUCCESS ||
        file.GetSize(&size) != KovraneStatus::SUCCESS) {
      return DataSourceStatus::Status_Error_Upload;
    }
    file.Close();
    if (bytes->capacity() < size + 8) bytes->reserve(size + 8);
  }
  return upload("uploadFileSync", url, ToUtf8(name), size, buffer, std::move(handle));
}

// ---- Data-source transfers

namespace {

DataSourceBuffered* Buffered(DataSource& dataSource, DataSourceMode mode) {
  auto* buffered = dynamic_cast<DataSourceBuffered*>(&dataSource);
  if (buffered == nullptr || buffered->getBuffer() == nullptr ||
      dataSource.getAccount() == nullptr || dataSource.getMode() != mode) {
    return nullptr;
  }
  return buffered;
}

DataSourceURL FullURL(const DataSource& dataSource) {
  DataSourceURL url;
  dataSource.getURL(url);
  return url;
}

}  // namespace

DataSourceStatus DataSourceAccountCURL::downloadDataSource(DataSource& dataSource) {
  DataSourceBuffered* buffered = Buffered(dataSource, DataSourceMode::Read);
  if (buffered == nullptr) return DataSourceStatus::Status_Error;
  auto handle = getCURLHandle();
  handle->setStopFlag(buffered->stopFlag());
  const DataSourceStatus status = downloadBlobSync(FullURL(dataSource), buffered->getBuffer(),
                                                   dataSource.getSession(), std::move(handle));
  return status.isOK() ? status : DataSourceStatus::Status_Error_Download;
}

DataSourceStatus DataSourceAccountCURL::uploadDataSource(DataSource& dataSource) {
  DataSourceBuffered* buffered = Buffered(dataSource, DataSourceMode::Write);
  if (buffered == nullptr) return DataSourceStatus::Status_Error;
  const DataSourceStatus status =
      uploadBlobSync(FullURL(dataSource), buffered->getBuffer(), getCURLHandle());
  if (!status.isOK()) return DataSourceStatus::Status_Error_Upload;
  buffered->markUploaded();
  return status;
}

uint64_t DataSourceAccountCURL::getDataSourceSize(DataSource& dataSource) {
  return getSize(FullURL(dataSource), dataSource.getSession());
}

DataSourceStatus DataSourceAccountCURL::downloadRange(DataSource& dataSource,
                                                      DataSourceRange& range) {
  std::vector<DataSourceRange> one{range};
  const DataSourceStatus status = downloadRanges(dataSource, one);
  range.target.SetSize(one.front().target.GetSize());
  return status;
}

DataSourceStatus DataSourceAccountCURL::downloadRanges(DataSource& dataSource,
                                                       std::vector<DataSourceRange>& ranges) {
  return downloadBlobsSync(FullURL(dataSource), ranges, dataSource.getSession());
}

DataSourceStatus DataSourceAccountCURL::downloadBlob(DataSource& dataSource,
                                                     std::shared_ptr<DataSourceBuffer> buffer,
                                                     std::shared_ptr<CURLHandle> handle) {
  return downloadBlobSync(FullURL(dataSource), std::move(buffer), dataSource.getSession(),
                          std::move(handle));
}

DataSourceStatus DataSourceAccountCURL::uploadBlob(DataSource& dataSource,
                                                   std::shared_ptr<DataSourceBuffer> buffer,
                                                   std::shared_ptr<CURLHandle> handle) {
  return uploadFileSync(FullURL(dataSource), dataSource.getObjectURL().getPath(), std::move(buffer),
                        std::move(handle));
}

// ---- Azure blob addressing

DataSourceURL DataSourceAccountAzureCURL::makeBlobURL(const DataSourceURL& url,
                                                      const DataSourceSession& session) const {
  Utf8String encoded = KvStringUtilities::UriEncode(ToUtf8(url.getPath()).c_str());
  const auto& remap = session.getKeyRemapFunction();
  const std::string query = remap ? remap() : std::string();
  if (!query.empty()) encoded += "?" + query;
  const WString tail(encoded.c_str(), true);
  return DataSourceURL(u"https://" + m_identifier + u"." + getBlobEndpointDomain() + u"/" + tail);
}

DataSourceStatus DataSourceAccountAzureCURL::downloadBlobSync(
    const DataSourceURL& url, std::shared_ptr<DataSourceBuffer> buffer,
    const DataSourceSession& session, std::shared_ptr<CURLHandle> handle) {
  return DataSourceAccountCURL::downloadBlobSync(makeBlobURL(url, session), std::move(buffer),
                                                 session, std::move(handle));
}

DataSourceStatus DataSourceAccountAzureCURL::downloadBlobsSync(const DataSourceURL& url,
                                                               std::vector<DataSourceRange>& ranges,
                                                               const DataSourceSession& session) {
  return DataSourceAccountCURL::downloadBlobsSync(makeBlobURL(url, session), ranges, session);
}

uint64_t DataSourceAccountAzureCURL::getSize(const DataSourceURL& url,
                                             const DataSourceSession& session) {
  return DataSourceAccountCURL::getSize(makeBlobURL(url, session), session);
}

DataSourceStatus DataSourceAccountAzureCURL::uploadDataSource(DataSource& dataSource) {
  if (Buffered(dataSource, DataSourceMode::Write) == nullptr) return DataSourceStatus::Status_Error;
  return DataSourceStatus::Status_Error_Not_Supported;
}

DataSourceStatus DataSourceAccountAzureCURL::uploadBlobSync(const DataSourceURL&,
                                                            std::shared_ptr<DataSourceBuffer>,
                                                            std::shared_ptr<CURLHandle>) {
  return DataSourceStatus::Status_Error_Not_Supported;
}

DataSourceStatus DataSourceAccountAzureCURL::uploadFileSync(const DataSourceURL&,
                                                            const std::u16string&,
                                                            std::shared_ptr<DataSourceBuffer>,
                                                            std::shared_ptr<CURLHandle>) {
  return DataSourceStatus::Status_Error_Not_Supported;
}
