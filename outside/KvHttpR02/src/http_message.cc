/*
 * Holds the values of an HTTP exchange and the rules for reading them: header fields kept as an
 * ordered list of name and value pairs, text bodies, the content that joins headers with a body,
 * and the response that pairs a transport outcome with an HTTP status. Setting, finding and
 * removing a field go through one comparison that ignores ASCII case, so they agree on what counts
 * as the same name. A response looks at its HTTP status only once the transport outcome is OK,
 * both for success and for its description.
 */
#include <kovrane/KvHttpR02/http_message.h>

#include <kovrane/base/strings.h>

namespace Http {

namespace {

// Folds only A to Z, by hand, so the answer does not depend on the process locale; other bytes
// must match exactly. The size check comes first because the loop indexes both strings with one
// counter.
bool SameName(const Utf8String& a, const Utf8String& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The switch has no default, so a compiler that checks enum switches can report a new status
// without a text. The return after it covers a value outside the listed ones.
const char* DescribeConnection(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::None:
      return "No request sent";
    case ConnectionStatus::OK:
      return "OK";
    case ConnectionStatus::Canceled:
      return "Canceled";
    case ConnectionStatus::CouldNotConnect:
      return "Could not connect";
    case ConnectionStatus::ConnectionLost:
      return "Connection lost";
    case ConnectionStatus::Timeout:
      return "Timed out";
    case ConnectionStatus::CertificateError:
      return "Server certificate not accepted";
    case ConnectionStatus::UnknownError:
      return "Unknown transport error";
  }
  return "Unknown transport error";
}

}  // namespace

HttpStatusType HttpStatusHelper::GetType(HttpStatus status) {
  const uint32_t code = static_cast<uint32_t>(status);
  // Keeps the quotient below within 1 to 5: 99 would give 0 and 600 would give 6. The cast relies
  // on HttpStatusType being numbered by the hundreds digit, so 404 / 100 = 4 is ClientError.
  if (code < 100 || code > 599) return HttpStatusType::Unknown;
  return static_cast<HttpStatusType>(code / 100);
}

// Gives an empty string, not null, for a code that is not listed; ToStatusString reads the first
// character without a null check. Switching on the number allows codes that have no HttpStatus
// enumerator.
const char* HttpStatusHelper::GetReasonPhrase(HttpStatus status) {
  switch (static_cast<uint32_t>(status)) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Content";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
  }
  return "";
}

// Replaces the value of the first match in place, so the field keeps its position and the spelling
// it was first stored with: setting "Authorization" over "authorization" keeps the lower-case
// name. A new name goes to the end.
void HttpHeaders::SetValue(const Utf8String& name, const Utf8String& value) {
  for (Field& field : m_fields) {
    if (SameName(field.first, name)) {
      field.second = value;
      return;
    }
  }
  m_fields.emplace_back(name, value);
}

// Appends without looking for the name, so one name can occur several times. GetValue then gives
// the earliest of them.
void HttpHeaders::AddValue(const Utf8String& name, const Utf8String& value) {
  m_fields.emplace_back(name, value);
}

// An absent field and a field with an empty value both read as empty text; HasValue tells them
// apart.
Utf8String HttpHeaders::GetValue(const Utf8String& name) const {
  for (const Field& field : m_fields)
    if (SameName(field.first, name)) return field.second;
  return Utf8String();
}

bool HttpHeaders::HasValue(const Utf8String& name) const {
  for (const Field& field : m_fields)
    if (SameName(field.first, name)) return true;
  return false;
}

// Drops every field of that name, repeats from AddValue included, and keeps the order of the rest.
void HttpHeaders::RemoveValue(const Utf8String& name) {
  std::erase_if(m_fields, [&](const Field& field) { return SameName(field.first, name); });
}

RefCountedPtr<HttpStringBody> HttpStringBody::Create(Utf8String text) {
  return RefCountedPtr<HttpStringBody>(new HttpStringBody(std::move(text)));
}

HttpResponseContent::HttpResponseContent(HttpHeaders headers, HttpBodyPtr body)
    : m_headers(std::move(headers)), m_body(std::move(body)) {
  // A null body becomes an empty string body, so Response::GetBody can call through the content's
  // body after checking only the content.
  if (!m_body) m_body = HttpStringBody::Create();
}

RefCountedPtr<HttpResponseContent> HttpResponseContent::Create(HttpHeaders headers,
                                                               HttpBodyPtr body) {
  return RefCountedPtr<HttpResponseContent>(
      new HttpResponseContent(std::move(headers), std::move(body)));
}

Response::Response(ConnectionStatus connectionStatus, HttpStatus httpStatus,
                   HttpResponseContentPtr content, Utf8String effectiveUrl)
    : m_connectionStatus(connectionStatus),
      m_httpStatus(httpStatus),
      m_content(std::move(content)),
      m_effectiveUrl(std::move(effectiveUrl)) {}

Utf8String Response::GetBody() const {
  return m_content ? m_content->GetBody()->AsString() : Utf8String();
}

bool Response::IsSuccess() const {
  return m_connectionStatus == ConnectionStatus::OK &&
         HttpStatusHelper::GetType(m_httpStatus) == HttpStatusType::Success;
}

// For a transport outcome other than OK the HTTP status is ignored and the outcome's text is
// returned.
Utf8String Response::ToStatusString(ConnectionStatus connectionStatus, HttpStatus httpStatus) {
  if (connectionStatus != ConnectionStatus::OK)
    return Utf8String(DescribeConnection(connectionStatus));
  const char* phrase = HttpStatusHelper::GetReasonPhrase(httpStatus);
  // Without a phrase the number stands alone, with no trailing space: 299 gives "299", while 404
  // gives "404 Not Found".
  if (*phrase == 0) return Utf8PrintfString("%u", static_cast<uint32_t>(httpStatus));
  return Utf8PrintfString("%u %s", static_cast<uint32_t>(httpStatus), phrase);
}

}  // namespace Http
