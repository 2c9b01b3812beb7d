// The web client: requests made by an HttpClient and performed by its handler, which returns an
// asynchronous task that yields the Response.
//
// The default handler sends requests over libcurl: HTTP/1.1, "http" and "https" URLs only, TLS
// 1.2 or later with the server's certificate and host name always verified (against the
// certificate-authority file of HttpSettings when one is set, else the system's store),
// redirects not followed, a proxy only as the environment names one ("https_proxy", "http_proxy",
// "all_proxy", "no_proxy"), and a time limit on each request (HttpSettings::SetRequestTimeLimit). A
// request is started when it is performed and finishes on the thread that waits for its task.
// Handlers and clients may be used from several threads at once; one Request object belongs to one
// thread.
#pragma once

#include <cstdint>
#include <memory>

#include <kovrane/KvHttpR02/http_message.h>
#include <kovrane/base/async_task.h>
#include <kovrane/base/strings.h>

namespace Http {

class Request;

// The task of one performed request; its result is valid once Wait has returned.
class HttpResponseTask : public Tasks::AsyncTask {
 public:
  const Response& GetResult() const { return m_result; }

 protected:
  void _SetResult(Response result) { m_result = std::move(result); }

 private:
  // No lock: written by _Run before the task counts as finished, read after Wait has returned.
  Response m_result;
};
using HttpResponseTaskPtr = std::shared_ptr<HttpResponseTask>;

// Sends requests.
class IHttpHandler {
 public:
  virtual ~IHttpHandler() = default;
  // Starts the request and returns its task; never null.
  virtual HttpResponseTaskPtr _PerformRequest(const Request& request) = 0;
};
using IHttpHandlerPtr = std::shared_ptr<IHttpHandler>;

// Adds the header fields that every request of a client carries.
class IHttpHeaderProvider {
 public:
  virtual ~IHttpHeaderProvider() = default;
  virtual void FillHttpRequestHeaders(HttpHeaders& headers) const = 0;
};
using IHttpHeaderProviderPtr = std::shared_ptr<IHttpHeaderProvider>;

// One request: URL, method, header fields, optional body and the handler that sends it.
class Request {
 public:
  Request(Utf8String url, Utf8String method, IHttpHandlerPtr handler);

  const Utf8String& GetUrl() const { return m_url; }
  const Utf8String& GetMethod() const { return m_method; }
  HttpHeaders& GetHeaders() { return m_headers; }
  const HttpHeaders& GetHeaders() const { return m_headers; }
  void SetRequestBody(HttpBodyPtr body) { m_body = std::move(body); }
  const HttpBodyPtr& GetRequestBody() const { return m_body; }
  const IHttpHandlerPtr& GetHandler() const { return m_handler; }

  // Hands the request to its handler: GetHandler()->_PerformRequest(*this).
  HttpResponseTaskPtr Perform() const;

 private:
  Utf8String m_url;
  Utf8String m_method;
  HttpHeaders m_headers;
  HttpBodyPtr m_body;
  IHttpHandlerPtr m_handler;
};

// Makes requests that share a header provider and a handler. An empty provider adds nothing; an
// empty handler stands for the default handler.
class HttpClient {
 public:
  explicit HttpClient(IHttpHeaderProviderPtr headerProvider = nullptr,
                      IHttpHandlerPtr handler = nullptr);

  // A request of `method` ("GET", "POST", "DELETE", ...) to `url`, with the provider's fields.
  Request CreateRequest(const Utf8String& url, const Utf8String& method) const;

  // The process-wide default handler, over libcurl. An answer with Content-Length fields that
  // disagree (or one that is no number) ends its request with ConnectionStatus::ConnectionLost
  // and no content.
  static IHttpHandlerPtr GetDefaultHandler();

 private:
  IHttpHeaderProviderPtr m_headerProvider;
  IHttpHandlerPtr m_handler;
};

// Process-wide settings of the default handler; thread-safe.
struct HttpSettings {
  // The certificate-authority file (PEM; Windows-form path) that server certificates are verified
  // against; empty: the system's store. Applies to requests performed afterwards.
  static void SetCertificateAuthorityFile(const WString& path);
  static WString GetCertificateAuthorityFile();
  // The largest answer body taken in, in bytes (default 256 MiB); a request whose answer body is
  // larger ends with ConnectionStatus::UnknownError and no content. Applies to requests
  // performed afterwards.
  static void SetMaxResponseBodySize(uint64_t bytes);
  static uint64_t GetMaxResponseBodySize();
  // The longest a request may take, from its start to the last byte of its answer, in seconds
  // (default kDefaultRequestTimeLimit, as the data sources' transfers; 0: no limit). A request
  // still running then ends with ConnectionStatus::Timeout and no content, however steadily its
  // server sends. Applies to requests performed afterwards.
  static constexpr uint32_t kDefaultRequestTimeLimit = 60;
  static void SetRequestTimeLimit(uint32_t seconds);
  static uint32_t GetRequestTimeLimit();
};

}  // namespace Http
