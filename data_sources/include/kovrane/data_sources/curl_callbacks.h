// The libcurl callbacks of the web transfers and the check of a response's headers. Each
// callback gets the data, the element size and count, and its user pointer; n is size x count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <kovrane/data_sources/data_source.h>

// The logger namespace of the web transfers.
inline constexpr char kCurlLogNamespace[] = "Zumbrel::StrevaloAccountCURL";

// Response headers of one transfer by name as sent, with the value's surrounding white space
// removed; the first value of a name wins, and the last status line is kept under its protocol
// name ("HTTP" -> "1.1 200 OK"). Look names up with HasHeader: they match without regard to case.
using HeaderMap = std::map<std::string, std::string>;

// Appends the bytes to the std::vector<uint8_t> behind `user`; 0 (abort) for none or n = 0.
size_t writeToBufferCallback(char* data, size_t size, size_t count, void* user);
// Copies the bytes to the DataSourceBufferRaw behind `user` at its size; 0 (abort) when they do
// not fit, for no window or n = 0.
size_t writeToRangeCallback(char* data, size_t size, size_t count, void* user);
// Files one header line into the HeaderMap behind `user`; 0 (abort) for no map.
size_t headerCallback(char* data, size_t size, size_t count, void* user);
// Where an upload reads from: the bytes and how many of them were sent.
struct UploadSource {
  std::vector<uint8_t>* bytes = nullptr;
  size_t sent = 0;
};
// Copies the next bytes of the UploadSource behind `user`; 0 ends the upload;
// CURL_READFUNC_ABORT without bytes.
size_t readFromBufferCallback(char* data, size_t size, size_t count, void* user);
// Drops a response body.
size_t discardCallback(char* data, size_t size, size_t count, void* user);

// True when a header of that name (ASCII case ignored) was filed.
bool HasHeader(const HeaderMap& headers, std::string_view name);

// True for a response with headers, a Content-Length (its name in any case) and, when a status
// line was seen, exactly "1.1 200 OK"; logs why not at ERROR otherwise.
bool IsResponseOK(const HeaderMap& headers);
