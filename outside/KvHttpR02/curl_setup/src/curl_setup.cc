#include "KvHttpR02/curl_setup/curl_setup.h"

#include <charconv>
#include <mutex>

namespace kv_curl {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::string Options::Refused() const {
  if (m_code == CURLE_OK) return std::string();
  const curl_easyoption* known = curl_easy_option_by_id(m_refused);
  if (known == nullptr || known->name == nullptr) return "option " + std::to_string(m_refused);
  return std::string("CURLOPT_") + known->name;
}

Options& SecureTransport(Options& options, const std::string& hostCaFile) {
  options.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
      .Set(CURLOPT_NOSIGNAL, 1L)
      .Set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))
      .Set(CURLOPT_SSL_VERIFYPEER, 1L)
      .Set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!hostCaFile.empty()) options.Set(CURLOPT_CAINFO, hostCaFile.c_str());
  return options;
}

Options& FixedProxy(Options& options, const std::string& url, const std::string& user,
                    const std::string& password) {
  // An empty string, not a null one: libcurl then takes no proxy from the environment either.
  options.Set(CURLOPT_PROXY, url.c_str());
  if (url.empty()) return options;
  options.Set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
  if (!user.empty() && !password.empty()) {
    const std::string credentials = user + ":" + password;
    options.Set(CURLOPT_PROXYUSERPWD, credentials.c_str());
  }
  return options;
}

bool IsFieldText(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsStatusLine(std::string_view line) { return line.starts_with("HTTP/"); }

bool SplitHeaderField(std::string_view line, std::string_view& name, std::string_view& value) {
  if (IsStatusLine(line)) return false;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  value = Trimmed(line.substr(colon + 1));
  return true;
}

bool SameFieldName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

void ContentLength::Add(std::string_view value) {
  if (m_conflicting) return;
  // A list member at a time: "5, 5" is one length sent twice.
  for (;;) {
    const size_t comma = value.find(',');
    const std::string_view member = Trimmed(value.substr(0, comma));
    uint64_t length = 0;
    const auto parsed = std::from_chars(member.data(), member.data() + member.size(), length);
    const bool number = !member.empty() && member.front() != '-' && member.front() != '+' &&
                        parsed.ec == std::errc() && parsed.ptr == member.data() + member.size();
    if (!number || (m_present && length != m_value)) {
      m_conflicting = true;
      return;
    }
    m_present = true;
    m_value = length;
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace kv_curl
