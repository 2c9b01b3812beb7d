/*
 * Moves bytes between libcurl and the caller's memory: body bytes are appended to a vector or a
 * range window, upload bytes are copied out of a buffer, and header lines are collected in a map.
 * Each callback gets its target through the untyped user pointer. Once a transfer is over, the
 * header map it filled is what IsResponseOK judges.
 */
#include <kovrane/data_sources/curl_callbacks.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

#include <kovrane/logging/logger.h>
#include "KvHttpR02/curl_setup/curl_setup.h"

namespace {}  // namespace

size_t writeToBufferCallback(char* data, size_t size, size_t count, void* user) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(user);
  const size_t n = size * count;
  // Subtracting from max_size() keeps the size test from overflowing, as adding n to the current
  // size could.
  if (bytes == nullptr || n == 0 || n > bytes->max_size() - bytes->size()) return 0;
  try {
    bytes->insert(bytes->end(), reinterpret_cast<uint8_t*>(data),
                  reinterpret_cast<uint8_t*>(data) + n);
  } catch (const std::exception&) {
    return 0;  // no memory for it: the transfer fails, no exception crosses libcurl
  }
  return n;
}

size_t writeToRangeCallback(char* data, size_t size, size_t count, void* user) {
  auto* window = static_cast<DataSourceBufferRaw*>(user);
  const size_t n = size * count;
  if (window == nullptr || n == 0) return 0;
  // A refused append returns 0, fewer than the n bytes offered, which libcurl takes as a write
  // error.
  if (!window->Concatenate(reinterpret_cast<const uint8_t*>(data), n)) return 0;
  return n;
}

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<HeaderMap*>(user);
  const size_t n = size * count;
  if (headers == nullptr) return 0;
  std::string_view line(data, n);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The blank line that ends a header stores nothing but still counts as consumed, or libcurl
  // would fail the transfer.
  if (line.empty()) return n;

  // A status line is one whatever its reason phrase holds (a colon there must not hide it).
  std::string_view name, value;
  if (kv_curl::SplitHeaderField(line, name, value)) {
    headers->emplace(std::string(name), std::string(value));
    return n;
  }
  // "HTTP/1.1 200 OK" is split at its first slash into the key "HTTP" and the value "1.1 200 OK",
  // the form IsResponseOK compares.
  const size_t slash = line.find('/');
  if (slash != std::string_view::npos) {
    const std::string key(line.substr(0, slash));
    const std::string status(line.substr(slash + 1));
    auto it = headers->find(key);
    if (it == headers->end()) {
      headers->emplace(key, status);
    } else if (kv_curl::SameFieldName(key, "http")) {
      it->second = status;  // the last status line of the transfer wins
    }
  }
  return n;
}

size_t readFromBufferCallback(char* data, size_t size, size_t count, void* user) {
  auto* source = static_cast<UploadSource*>(user);
  if (source == nullptr || source->bytes == nullptr) return CURL_READFUNC_ABORT;
  // Clamping sent to the buffer's size keeps the unsigned subtraction from wrapping. With 10
  // bytes, 8 sent and room for 4, left and copied are 2; the next call returns 0, which ends the
  // upload.
  const size_t left = source->bytes->size() - std::min(source->sent, source->bytes->size());
  const size_t copied = std::min(size * count, left);
  if (copied != 0) std::memcpy(data, source->bytes->data() + source->sent, copied);
  source->sent += copied;
  return copied;
}

size_t discardCallback(char*, size_t size, size_t count, void*) { return size * count; }

bool HasHeader(const HeaderMap& headers, std::string_view name) {
  for (const auto& entry : headers) {
    if (kv_curl::SameFieldName(entry.first, name)) return true;
  }
  return false;
}

bool IsResponseOK(const HeaderMap& headers) {
  NativeLogging::ILogger* log = nullptr;
  // The logger is looked up at the first failure, so an accepted response costs no lookup.
  auto logger = [&log] {
    if (log == nullptr) log = NativeLogging::LoggingManager::GetLogger(kCurlLogNamespace);
    return log;
  };
  if (headers.empty()) {
    logger()->Error("IsResponseOK() : No data");
    return false;
  }
  if (!HasHeader(headers, "Content-Length")) {
    logger()->Error("IsResponseOK() : Empty response");
    return false;
  }
  auto status = headers.find("HTTP");
  // Headers without an "HTTP" entry pass this test.
  if (status != headers.end() && status->second != "1.1 200 OK") {
    logger()->ErrorPrintf("IsResponseOK() : HTTP error %s", status->second.c_str());
    return false;
  }
  return true;
}
