// What every request of the library shares: percent-encoding of path and query values, and
// performing a request and waiting for its answer.
#pragma once

#include <new>
#include <stdexcept>

#include <kovrane/KvHttpR02/http_client.h>
#include <kovrane/SorvelClient/container_client.h>
#include <kovrane/base/strings.h>
#include "json_text.h"

namespace SorvelClient {

// Every byte but the unreserved characters of RFC 3986 (ASCII letters, digits, "-", ".", "_",
// "~") written as "%" and two upper-case hexadecimal digits; a text that is exactly "." or ".."
// is written "%2E" or "%2E%2E". Not KvStringUtilities::UriEncode, which encodes "-", ".", "_"
// and "~" too.
Utf8String EncodeUnreserved(const Utf8String& text);

// What `call` answers, a Response; when memory runs out in it (building the request, receiving or
// reading the answer), the failure "Out of memory." instead. Every public operation runs so, and
// the library throws nothing of its own.
template <typename Call>
auto Guarded(Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return decltype(call())::Failure(kOutOfMemory);
}

// Performs the request, waits for it to finish and returns its answer.
Http::Response PerformAndWait(const Http::Request& request);

// "Server" for null or empty text, else the text.
Utf8String RepositoryOrDefault(const char* repository);

// Client::RequestContainerUrl. A 200 answer that names no "Url" fails with "Error parsing JSON
// response body."; one whose URL text is empty is a success. Both set *lacksUrl when it is not
// null.
Response<Utf8String> AskForContainerUrl(const Client& client, const Utf8String& id,
                                        const Utf8String& repository, BlobAccessType access,
                                        bool* lacksUrl);

}  // namespace SorvelClient
