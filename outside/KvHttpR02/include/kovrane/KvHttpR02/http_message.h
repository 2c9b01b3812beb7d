// Parts of web requests and answers: header lists, bodies, and the answer of a request.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <kovrane/KvHttpR02/http_status.h>
#include <kovrane/base/refcounted.h>
#include <kovrane/base/strings.h>

namespace Http {

// An ordered list of header fields. Names match ignoring ASCII case; values are kept as given.
class HttpHeaders {
 public:
  using Field = std::pair<Utf8String, Utf8String>;

  // Replaces the value of the first field of that name, or appends the field.
  void SetValue(const Utf8String& name, const Utf8String& value);
  // Appends a field even when one of that name exists.
  void AddValue(const Utf8String& name, const Utf8String& value);
  // The value of the first field of that name; empty text when there is none.
  Utf8String GetValue(const Utf8String& name) const;
  bool HasValue(const Utf8String& name) const;
  // Removes every field of that name.
  void RemoveValue(const Utf8String& name);
  void Clear() { m_fields.clear(); }

  const std::vector<Field>& GetFields() const { return m_fields; }

 private:
  std::vector<Field> m_fields;
};

// The body of a request or an answer.
class HttpBody : public RefCountedBase {
 public:
  // The bytes of the body as one text.
  virtual Utf8String AsString() const = 0;
};
using HttpBodyPtr = RefCountedPtr<HttpBody>;

// A body held as one text in memory.
class HttpStringBody : public HttpBody {
 public:
  static RefCountedPtr<HttpStringBody> Create(Utf8String text = Utf8String());

  Utf8String AsString() const override { return m_text; }
  const Utf8String& GetText() const { return m_text; }
  void Append(const char* data, size_t size) { m_text.append(data, size); }
  // Room for `bytes` in all, and the room the text holds; ShrinkToFit gives back what it does
  // not use.
  void Reserve(size_t bytes) { m_text.reserve(bytes); }
  size_t Capacity() const { return m_text.capacity(); }
  void ShrinkToFit() { m_text.shrink_to_fit(); }

 private:
  explicit HttpStringBody(Utf8String text) : m_text(std::move(text)) {}
  Utf8String m_text;
};
using HttpStringBodyPtr = RefCountedPtr<HttpStringBody>;

// What an answer carried: its header fields and its body.
class HttpResponseContent : public RefCountedBase {
 public:
  static RefCountedPtr<HttpResponseContent> Create(HttpHeaders headers, HttpBodyPtr body);

  const HttpHeaders& GetHeaders() const { return m_headers; }
  // Never empty.
  const HttpBodyPtr& GetBody() const { return m_body; }

 private:
  HttpResponseContent(HttpHeaders headers, HttpBodyPtr body);
  HttpHeaders m_headers;
  HttpBodyPtr m_body;
};
using HttpResponseContentPtr = RefCountedPtr<HttpResponseContent>;

// The answer of one request: the transport result, the HTTP status and the content. A
// default-made response stands for a request that was never sent (ConnectionStatus::None,
// HttpStatus::None, no content). Copies share the content.
class Response {
 public:
  Response() = default;
  Response(ConnectionStatus connectionStatus, HttpStatus httpStatus, HttpResponseContentPtr content,
           Utf8String effectiveUrl = Utf8String());

  ConnectionStatus GetConnectionStatus() const { return m_connectionStatus; }
  HttpStatus GetHttpStatus() const { return m_httpStatus; }
  // Empty when no answer arrived.
  const HttpResponseContentPtr& GetContent() const { return m_content; }
  // The body as text; empty text when there is no content.
  Utf8String GetBody() const;
  // The URL the answer came from.
  const Utf8String& GetEffectiveUrl() const { return m_effectiveUrl; }
  // An answer arrived and its status is in the success class.
  bool IsSuccess() const;

  // A description of the outcome for messages: "404 Not Found" for an answer, else the transport
  // result ("Could not connect", ...).
  static Utf8String ToStatusString(ConnectionStatus connectionStatus, HttpStatus httpStatus);

 private:
  ConnectionStatus m_connectionStatus = ConnectionStatus::None;
  HttpStatus m_httpStatus = HttpStatus::None;
  HttpResponseContentPtr m_content;
  Utf8String m_effectiveUrl;
};

}  // namespace Http
