#include "kv_curl/curl_setup.h"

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

}  // namespace kv_curl
