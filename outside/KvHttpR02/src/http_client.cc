#include <kovrane/KvHttpR02/http_client.h>

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include <kovrane/platform/mutex.h>
#include <kovrane/platform/paths.h>
#include "KvHttpR02/curl_setup/curl_setup.h"

namespace Http {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
// A transfer that moves less than one byte per second for this long is given up.
constexpr long kStallSeconds = 60;

platform::Mutex g_settingsMutex;
WString g_caFile KV_GUARDED_BY(g_settingsMutex);
uint64_t g_maxResponseBodySize KV_GUARDED_BY(g_settingsMutex) = uint64_t{256} << 20;
uint32_t g_requestTimeLimit KV_GUARDED_BY(g_settingsMutex) = HttpSettings::kDefaultRequestTimeLimit;

// A method is one token of upper-case letters; anything else could smuggle text into the request
// line.
bool IsMethodToken(const Utf8String& method) {
  if (method.empty()) return false;
  for (char c : method)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

ConnectionStatus FromCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return ConnectionStatus::OK;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return ConnectionStatus::CouldNotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return ConnectionStatus::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ConnectionStatus::CertificateError;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return ConnectionStatus::ConnectionLost;
    case CURLE_ABORTED_BY_CALLBACK:
      return ConnectionStatus::Canceled;
    default:
      return ConnectionStatus::UnknownError;
  }
}

// One request over its own easy handle, driven by a multi handle of its own so that it can be
// started at once and finished by the thread that waits.
class CurlTask : public HttpResponseTask {
 public:
  explicit CurlTask(const Request& request) {
    m_easy = curl_easy_init();
    m_multi = curl_multi_init();
    if (m_easy == nullptr || m_multi == nullptr || !Configure(request)) return;
    if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK) return;
    m_added = true;
    int running = 0;
    m_multiFailed = curl_multi_perform(m_multi, &running) != CURLM_OK;
  }

  ~CurlTask() override {
    if (m_added) curl_multi_remove_handle(m_multi, m_easy);
    if (m_easy != nullptr) curl_easy_cleanup(m_easy);
    if (m_multi != nullptr) curl_multi_cleanup(m_multi);
    curl_slist_free_all(m_headerList);
  }

 protected:
  void _Run() override {
    if (!m_added) {
      _SetResult(Response(m_setupStatus, HttpStatus::None, nullptr));
      return;
    }
    int running = 1;
    while (!m_multiFailed) {
      if (curl_multi_perform(m_multi, &running) != CURLM_OK) m_multiFailed = true;
      if (m_multiFailed || running == 0) break;
      if (curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr) != CURLM_OK) m_multiFailed = true;
    }
    CURLcode code = CURLE_FAILED_INIT;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left))
      if (message->msg == CURLMSG_DONE && message->easy_handle == m_easy)
        code = message->data.result;
    // Conflicting Content-Length fields are an answer whose body cannot be told apart from what
    // follows it, as with a body cut short.
    const ConnectionStatus status = m_multiFailed || m_outOfMemory ? ConnectionStatus::UnknownError
                                    : m_conflictingLength ? ConnectionStatus::ConnectionLost
                                                          : FromCurlCode(code);
    if (status != ConnectionStatus::OK) {
      _SetResult(Response(status, HttpStatus::None, nullptr));
      return;
    }
    // A body that grew without an announced length gives back the room it did not use.
    if (m_responseBody->Capacity() > m_responseBody->GetText().size() + (64 << 10)) {
      try {
        m_responseBody->ShrinkToFit();
      } catch (const std::bad_alloc&) {
      }
    }
    long responseCode = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &responseCode);
    const char* effectiveUrl = nullptr;
    curl_easy_getinfo(m_easy, CURLINFO_EFFECTIVE_URL, &effectiveUrl);
    _SetResult(Response(ConnectionStatus::OK, static_cast<HttpStatus>(responseCode),
                        HttpResponseContent::Create(std::move(m_responseHeaders), m_responseBody),
                        Utf8String(effectiveUrl != nullptr ? effectiveUrl : "")));
  }

 private:
  bool Configure(const Request& request) {
    m_setupStatus = ConnectionStatus::UnknownError;
    const Utf8String& method = request.GetMethod();
    if (!IsMethodToken(method) || !kv_curl::IsFieldText(request.GetUrl())) return false;
    for (const HttpHeaders::Field& field : request.GetHeaders().GetFields()) {
      if (field.first.empty() || !kv_curl::IsFieldText(field.first) ||
          !kv_curl::IsFieldText(field.second) || field.first.find(':') != std::string::npos)
        return false;
      // "Name;" is how libcurl is told to send a field with an empty value.
      const std::string line =
          field.second.empty() ? field.first + ";" : field.first + ": " + field.second;
      if (!Append(line)) return false;
    }
    const HttpBodyPtr& body = request.GetRequestBody();
    if (body && !Append("Expect:")) return false;

    m_maxBodySize = HttpSettings::GetMaxResponseBodySize();
    const WString caFile = HttpSettings::GetCertificateAuthorityFile();
    kv_curl::Options options(m_easy);
    // No proxy option: libcurl takes the proxy from the environment (see curl_setup.h).
    kv_curl::SecureTransport(options, caFile.empty() ? std::string() : platform::ToHostPath(caFile))
        .Set(CURLOPT_URL, request.GetUrl().c_str())
        .Set(CURLOPT_PROTOCOLS_STR, "http,https")
        .Set(CURLOPT_FOLLOWLOCATION, 0L)
        .Set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds)
        .Set(CURLOPT_LOW_SPEED_LIMIT, 1L)
        .Set(CURLOPT_LOW_SPEED_TIME, kStallSeconds)
        .Set(CURLOPT_TIMEOUT, static_cast<long>(HttpSettings::GetRequestTimeLimit()))
        .Set(CURLOPT_HTTPHEADER, m_headerList)
        .Set(CURLOPT_WRITEFUNCTION, &CurlTask::OnBody)
        .Set(CURLOPT_WRITEDATA, this)
        .Set(CURLOPT_HEADERFUNCTION, &CurlTask::OnHeader)
        .Set(CURLOPT_HEADERDATA, this);

    if (method == "GET" || method == "HEAD") {
      if (body) return false;
      options.Set(method == "GET" ? CURLOPT_HTTPGET : CURLOPT_NOBODY, 1L);
    } else {
      if (method != "POST") options.Set(CURLOPT_CUSTOMREQUEST, method.c_str());
      if (body || method == "POST") {
        const Utf8String text = body ? body->AsString() : Utf8String();
        options.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()))
            .Set(CURLOPT_COPYPOSTFIELDS, text.c_str());
      }
    }
    return options.ok();
  }

  bool Append(const std::string& line) {
    curl_slist* list = curl_slist_append(m_headerList, line.c_str());
    if (list == nullptr) return false;
    m_headerList = list;
    return true;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    CurlTask& task = *static_cast<CurlTask*>(self);
    const size_t bytes = size * count;
    HttpStringBody& body = *task.m_responseBody;
    const size_t held = body.GetText().size();
    // A body past the limit ends the transfer (libcurl reports a write error).
    if (bytes > task.m_maxBodySize - held) return 0;
    // The text grows by half at a time, never past the announced length while the body keeps to
    // it: a body costs little more than its size, also while it grows. Memory running out ends
    // the transfer as a failure of it.
    try {
      if (held + bytes > body.Capacity()) {
        size_t room = std::max(held + bytes, held + held / 2);
        const kv_curl::ContentLength& length = task.m_contentLength;
        if (length.Present() && !length.Conflicting() && length.Value() >= held + bytes) {
          room = static_cast<size_t>(std::min<uint64_t>(room, length.Value()));
        }
        body.Reserve(room);
      }
      body.Append(data, bytes);
    } catch (const std::exception&) {
      task.m_outOfMemory = true;
      return 0;
    }
    return bytes;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    CurlTask& task = *static_cast<CurlTask*>(self);
    const std::string_view line(data, size * count);
    std::string_view name, value;
    if (kv_curl::IsStatusLine(line)) {
      // A new answer (after an interim one): only the last one's fields count.
      task.m_responseHeaders.Clear();
      task.m_contentLength.Reset();
    } else if (kv_curl::SplitHeaderField(line, name, value)) {
      if (kv_curl::SameFieldName(name, "Content-Length")) {
        task.m_contentLength.Add(value);
        // Two lengths leave the end of the body unknown: the transfer stops here and fails.
        if (task.m_contentLength.Conflicting()) {
          task.m_conflictingLength = true;
          return 0;
        }
      }
      try {
        task.m_responseHeaders.AddValue(Utf8String(name), Utf8String(value));
      } catch (const std::exception&) {
        task.m_outOfMemory = true;
        return 0;
      }
    }
    return size * count;
  }

  // No lock: set by the constructor, then used only by _Run, which runs once, on the thread of the
  // first Wait (and the callbacks it drives).
  CURL* m_easy = nullptr;
  CURLM* m_multi = nullptr;
  curl_slist* m_headerList = nullptr;
  bool m_added = false;
  bool m_multiFailed = false;
  ConnectionStatus m_setupStatus = ConnectionStatus::UnknownError;
  uint64_t m_maxBodySize = 0;
  HttpHeaders m_responseHeaders;
  kv_curl::ContentLength m_contentLength;
  bool m_conflictingLength = false;
  bool m_outOfMemory = false;
  RefCountedPtr<HttpStringBody> m_responseBody = HttpStringBody::Create();
};

class CurlHandler : public IHttpHandler {
 public:
  CurlHandler() { kv_curl::GlobalInit(); }
  HttpResponseTaskPtr _PerformRequest(const Request& request) override {
    return std::make_shared<CurlTask>(request);
  }
};

}  // namespace

Request::Request(Utf8String url, Utf8String method, IHttpHandlerPtr handler)
    : m_url(std::move(url)), m_method(std::move(method)), m_handler(std::move(handler)) {
  if (!m_handler) m_handler = HttpClient::GetDefaultHandler();
}

HttpResponseTaskPtr Request::Perform() const { return m_handler->_PerformRequest(*this); }

HttpClient::HttpClient(IHttpHeaderProviderPtr headerProvider, IHttpHandlerPtr handler)
    : m_headerProvider(std::move(headerProvider)),
      m_handler(handler ? std::move(handler) : GetDefaultHandler()) {}

Request HttpClient::CreateRequest(const Utf8String& url, const Utf8String& method) const {
  Request request(url, method, m_handler);
  if (m_headerProvider) m_headerProvider->FillHttpRequestHeaders(request.GetHeaders());
  return request;
}

IHttpHandlerPtr HttpClient::GetDefaultHandler() {
  static const IHttpHandlerPtr handler = std::make_shared<CurlHandler>();
  return handler;
}

void HttpSettings::SetCertificateAuthorityFile(const WString& path) {
  platform::MutexLock lock(g_settingsMutex);
  g_caFile = path;
}

WString HttpSettings::GetCertificateAuthorityFile() {
  platform::MutexLock lock(g_settingsMutex);
  return g_caFile;
}

void HttpSettings::SetMaxResponseBodySize(uint64_t bytes) {
  platform::MutexLock lock(g_settingsMutex);
  g_maxResponseBodySize = bytes;
}

uint64_t HttpSettings::GetMaxResponseBodySize() {
  platform::MutexLock lock(g_settingsMutex);
  return g_maxResponseBodySize;
}

void HttpSettings::SetRequestTimeLimit(uint32_t seconds) {
  platform::MutexLock lock(g_settingsMutex);
  g_requestTimeLimit = seconds;
}

uint32_t HttpSettings::GetRequestTimeLimit() {
  platform::MutexLock lock(g_settingsMutex);
  return g_requestTimeLimit;
}

}  // namespace Http
