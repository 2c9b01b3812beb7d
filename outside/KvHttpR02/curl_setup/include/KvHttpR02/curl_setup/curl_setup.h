// The libcurl set-up that both web stacks of the system share: the transfers of the data sources
// (StrevaloR02) and the web client (KvHttpR02). Each library links its own copy.
//
// What they share: libcurl's global initialisation, the transport rules (HTTP/1.1, no signals,
// TLS 1.2 or later with the server's certificate and host name always verified), the check of
// text that goes into a request line or a header field, and options that are set one after
// another with the first failure kept, so that no transfer runs with an option missing.
//
// What they do not share is the proxy rule, and each keeps its own on purpose:
// - data sources use only the proxy of their account (FixedProxy): an empty proxy URL means a
//   direct connection, and proxy variables of the environment are never read;
// - the web client sets no proxy option, so libcurl takes the proxy from the environment
//   ("http_proxy", "https_proxy", "all_proxy", with "no_proxy" exceptions), as other programs
//   of the machine do.
//
// All functions are thread-safe; each works only on the easy handle it is given.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kv_curl {

// libcurl's global initialisation (CURL_GLOBAL_ALL), once per library; libcurl's global state
// is never released. Call it before the first easy or multi handle is made.
void GlobalInit();

// Sets options on one easy handle in order. After the first option libcurl refuses, the later
// ones are not set, and Code() and Refused() tell the refusal; a transfer then must not run.
class Options {
 public:
  explicit Options(CURL* easy) : m_easy(easy) {}

  // The value is passed to curl_easy_setopt as given: long, curl_off_t, a pointer or a function
  // pointer, as the option takes it.
  template <typename Value>
  Options& Set(CURLoption option, Value value) {
    if (m_code == CURLE_OK) {
      m_code = curl_easy_setopt(m_easy, option, value);
      if (m_code != CURLE_OK) m_refused = option;
    }
    return *this;
  }

  // An option that only tunes the transfer, such as a receive buffer size: when libcurl refuses
  // it, its default stays and the transfer still runs. (libcurl 7.88 refuses CURLOPT_BUFFERSIZE
  // on a handle whose last transfer ended before it had a connection: a missing "file:" file,
  // an unknown scheme, a host name that does not resolve.)
  template <typename Value>
  Options& Hint(CURLoption option, Value value) {
    if (m_code == CURLE_OK) curl_easy_setopt(m_easy, option, value);
    return *this;
  }

  CURLcode Code() const { return m_code; }
  bool ok() const { return m_code == CURLE_OK; }
  // The refused option as libcurl names it ("CURLOPT_PROXY"); empty while none was refused.
  std::string Refused() const;

 private:
  CURL* m_easy;
  CURLcode m_code = CURLE_OK;
  CURLoption m_refused{};
};

// HTTP/1.1, no signals, TLS 1.2 or later, peer and host verification on; server certificates are
// verified against `hostCaFile` (a host path) when it is not empty, else libcurl's default store.
Options& SecureTransport(Options& options, const std::string& hostCaFile);

// The data sources' proxy rule: the proxy `url` with any authentication scheme, and the
// credentials "user:password" when both are set; an empty url sets no proxy, not even one from
// the environment.
Options& FixedProxy(Options& options, const std::string& url, const std::string& user,
                    const std::string& password);

// True when `text` can go into a request line or a header field as it is: no carriage return,
// line feed or zero byte, which would end the field or the string early.
bool IsFieldText(std::string_view text);

// Reading an answer's header, one line at a time as libcurl hands it over (CR LF included).
//
// True for a status line ("HTTP/1.1 200 OK"): a new answer begins, after an interim or a proxy
// answer, and the fields of the one before no longer count.
bool IsStatusLine(std::string_view line);

// A field line split at its first colon: the name as sent and the value without the white space
// (spaces, tabs, CR LF) around it. False for a status line or a line without a colon.
bool SplitHeaderField(std::string_view line, std::string_view& name, std::string_view& value);

// Field names compare without regard to ASCII case.
bool SameFieldName(std::string_view a, std::string_view b);

// The Content-Length of one answer, from all its Content-Length fields. Fields (or list members,
// "5, 5") that repeat one decimal value give that value; two values that differ, or one that is no
// decimal number, make the length conflicting, and such an answer must fail its transfer.
class ContentLength {
 public:
  void Reset() { *this = ContentLength(); }
  // The value of one Content-Length field.
  void Add(std::string_view value);
  bool Present() const { return m_present; }
  bool Conflicting() const { return m_conflicting; }
  // The announced length; meaningful when Present() and not Conflicting().
  uint64_t Value() const { return m_value; }

 private:
  bool m_present = false;
  bool m_conflicting = false;
  uint64_t m_value = 0;
};

}  // namespace kv_curl
