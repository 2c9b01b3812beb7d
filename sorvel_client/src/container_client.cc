#include <kovrane/SorvelClient/container_client.h>

#include <charconv>
#include <system_error>

#include <kovrane/base/string_utilities.h>
#include "KvXmlR02/xml_reader.h"
#include "requests.h"

namespace SorvelClient {

namespace {

constexpr const char* kListFailed = "Unable to list Container Content.";
constexpr const char* kInvalidXml = "Invalid xml content.";
constexpr const char* kNotHttps = "The container URL is not an https URL.";
constexpr const char* kHasFragment = "The container URL has a fragment.";
constexpr const char* kTwoQueries = "The container URL has more than one \"?\".";

int64_t SteadyNow() { return KvClock::Get().GetSteadyTime().GetNanoseconds(); }

bool StartsWithHttps(const Utf8String& url) {
  static constexpr char kScheme[] = "https://";
  if (url.size() < sizeof kScheme - 1) return false;
  for (size_t i = 0; i < sizeof kScheme - 1; ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// The text of the element the reader stands on, read up to its end: every text, CDATA, white
// space and entity reference within it, at any depth; comments and processing instructions add
// nothing. False when the document breaks first or a value cannot be read.
bool ReadElementText(IKvXmlReader& reader, Utf8String& text) {
  text.clear();
  if (reader.IsEmptyElement()) return true;
  int depth = 0;
  for (;;) {
    if (reader.Read() != 1) return false;
    switch (reader.GetCurrentNodeType()) {
      case KVXML_NODE_ELEMENT:
        if (!reader.IsEmptyElement()) ++depth;
        break;
      case KVXML_NODE_END_ELEMENT:
        if (depth-- == 0) return true;
        break;
      case KVXML_NODE_TEXT:
      case KVXML_NODE_CDATA:
      case KVXML_NODE_ENTITY_REFERENCE:
      case KVXML_NODE_WHITESPACE:
      case KVXML_NODE_SIGNIFICANT_WHITESPACE: {
        Utf8String part;
        if (reader.GetCurrentNodeValue(part) != KovraneStatus::SUCCESS) return false;
        text += part;
        break;
      }
      default:
        break;
    }
  }
}

// Passes over the element the reader stands on, up to its end. False when the document breaks
// first.
bool SkipElement(IKvXmlReader& reader) {
  if (reader.IsEmptyElement()) return true;
  int depth = 0;
  for (;;) {
    if (reader.Read() != 1) return false;
    const int type = reader.GetCurrentNodeType();
    if (type == KVXML_NODE_ELEMENT && !reader.IsEmptyElement()) ++depth;
    if (type == KVXML_NODE_END_ELEMENT && depth-- == 0) return true;
  }
}

bool ParseDecimal(const Utf8String& text, uint64_t& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin == end || *begin < '0' || *begin > '9') return false;
  const std::from_chars_result result = std::from_chars(begin, end, value, 10);
  return result.ec == std::errc() && result.ptr == end;
}

// One "Blob" element, the reader standing on it: its "Name" child and the "Content-Length" child
// of its "Properties" (or of the blob itself), in any order; nothing outside the element is read.
// False when either is missing, given twice or unreadable, or the name is empty.
bool ReadBlob(IKvXmlReader& reader, BlobItem& item) {
  if (reader.IsEmptyElement()) return false;
  Utf8String name, length;
  bool hasName = false, hasLength = false;
  int depth = 0;  // 0: children of the blob; 1: children of its "Properties"
  for (;;) {
    if (reader.Read() != 1) return false;
    const int type = reader.GetCurrentNodeType();
    if (type == KVXML_NODE_END_ELEMENT) {
      if (depth-- == 0) break;
      continue;
    }
    if (type != KVXML_NODE_ELEMENT) continue;
    Utf8String element;
    if (reader.GetCurrentNodeName(element) != KovraneStatus::SUCCESS) return false;
    if (depth == 0 && element == "Name") {
      if (hasName || !ReadElementText(reader, name)) return false;
      hasName = true;
    } else if (element == "Content-Length") {
      if (hasLength || !ReadElementText(reader, length)) return false;
      hasLength = true;
    } else if (depth == 0 && element == "Properties") {
      if (!reader.IsEmptyElement()) ++depth;
    } else if (!SkipElement(reader)) {
      return false;
    }
  }
  uint64_t size = 0;
  if (!hasName || name.empty() || !hasLength || !ParseDecimal(length, size)) return false;
  item = BlobItem(std::move(name), size);
  return true;
}

// The blobs of one List Blobs page, and its next marker; false when the text is no listing.
bool ReadListing(const Utf8String& xml, std::vector<BlobItem>& items, Utf8String& nextMarker) {
  nextMarker.clear();
  KovraneStatus status = KovraneStatus::ERROR;
  // With its length, so that a zero byte in the answer is an error, not its end.
  RefCountedPtr<IKvXmlReader> reader =
      KvXmlReader::CreateAndReadFromString(status, xml.c_str(), xml.size(), nullptr);
  if (!reader || status != KovraneStatus::SUCCESS) return false;
  Utf8String name;
  // Anything but a listing, such as an error document, is no listing.
  if (reader->ReadTo(KVXML_NODE_ELEMENT) != 1 ||
      reader->GetCurrentNodeName(name) != KovraneStatus::SUCCESS || name != "EnumerationResults")
    return false;
  int result = 0;
  while ((result = reader->ReadTo(KVXML_NODE_ELEMENT)) == 1) {
    if (reader->GetCurrentNodeName(name) != KovraneStatus::SUCCESS) return false;
    if (name == "Blob") {
      BlobItem item;
      if (!ReadBlob(*reader, item)) return false;
      items.push_back(std::move(item));
    } else if (name == "NextMarker") {
      if (!ReadElementText(*reader, nextMarker)) return false;
    }
  }
  return result == 0;
}

}  // namespace

ContainerClient::ContainerClient(Utf8String id, Utf8String repository, BlobAccessType access,
                                 RefCountedPtr<Client> client)
    : m_id(std::move(id)),
      m_repository(std::move(repository)),
      m_access(access),
      m_client(std::move(client)),
      m_httpClient(nullptr, nullptr) {}

Response<Utf8String> ContainerClient::GetContainerUrl() {
  return Guarded([&]() -> Response<Utf8String> {
    KvMutexHolder holder(m_mutex, KvMutexHolder::LockNow);
    if (m_deadline != 0 && SteadyNow() < m_deadline) return m_cached;
    bool lacksUrl = false;
    Response<Utf8String> answer =
        m_client ? AskForContainerUrl(*m_client, m_id, m_repository, m_access, &lacksUrl)
                 : Response<Utf8String>::Failure("Undefined Error");
    // An answer without URL text is not kept: the next call asks again.
    if (lacksUrl) return answer;
    m_cached = std::move(answer);
    m_deadline = SteadyNow() +
                 (m_cached.IsSuccess() ? kSuccessLifetimeNanoseconds : kFailureLifetimeNanoseconds);
    return m_cached;
  });
}

BlobIterator::BlobIterator(RefCountedPtr<ContainerClient> containerClient, Utf8String prefix)
    : m_containerClient(std::move(containerClient)),
      m_prefix(std::move(prefix)),
      m_httpClient(nullptr, nullptr) {}

Response<Utf8String> BlobIterator::GetListUrl() {
  return Guarded([&]() -> Response<Utf8String> {
    if (!m_containerClient) return Response<Utf8String>::Failure("Undefined Error");
    const Response<Utf8String> container = m_containerClient->GetContainerUrl();
    if (!container.IsSuccess()) return container;
    const Utf8String& containerUrl = container.GetValue();
    if (!StartsWithHttps(containerUrl))
      return Response<Utf8String>::Failure(kNotHttps, container.GetHttpResponse());
    // The list URL is the container URL with terms put into its query: a fragment would hide them
    // and the access query from the server, and after a second "?" part of it would be lost.
    if (containerUrl.find('#') != Utf8String::npos)
      return Response<Utf8String>::Failure(kHasFragment, container.GetHttpResponse());
    const size_t question = containerUrl.find('?');
    if (question != Utf8String::npos && containerUrl.find('?', question + 1) != Utf8String::npos)
      return Response<Utf8String>::Failure(kTwoQueries, container.GetHttpResponse());
    std::vector<Utf8String> pieces;
    KvStringUtilities::Split(containerUrl.c_str(), "?", nullptr, pieces);
    const Utf8String base = pieces.empty() ? Utf8String() : pieces[0];
    const Utf8String query = pieces.size() > 1 ? pieces[1] : Utf8String();
    Utf8String url = base + "?restype=container&comp=list";
    if (!m_nextMarker.empty()) url += "&marker=" + EncodeUnreserved(m_nextMarker);
    if (!m_prefix.empty()) url += "&prefix=" + EncodeUnreserved(m_prefix);
    url += "&" + query;
    return Response<Utf8String>::Success(container.GetHttpResponse(), std::move(url));
  });
}

Response<std::vector<BlobItem>> BlobIterator::ReadNext() {
  return Guarded([&]() -> Response<std::vector<BlobItem>> {
    using Page = Response<std::vector<BlobItem>>;
    if (!m_more) return Page::Failure("No more items");
    m_more = false;  // until this page has been read
    const Response<Utf8String> listUrl = GetListUrl();
    if (!listUrl.IsSuccess()) return Page::Failure(listUrl.GetError(), listUrl.GetHttpResponse());
    m_sentMarkers.insert(m_nextMarker);
    const Http::Response answer =
        PerformAndWait(m_httpClient.CreateRequest(listUrl.GetValue(), "GET"));
    if (answer.GetConnectionStatus() != Http::ConnectionStatus::OK ||
        Http::HttpStatusHelper::GetType(answer.GetHttpStatus()) != Http::HttpStatusType::Success)
      return Page::Failure(kListFailed, answer);
    std::vector<BlobItem> items;
    Utf8String nextMarker;
    if (!ReadListing(answer.GetBody(), items, nextMarker)) {
      m_nextMarker.clear();
      return Page::Failure(kInvalidXml, answer);
    }
    // A marker this listing was already asked with would bring the same pages again, for ever.
    if (!nextMarker.empty() && m_sentMarkers.count(nextMarker) != 0) {
      m_nextMarker.clear();
      return Page::Failure(kListFailed, answer);
    }
    m_nextMarker = std::move(nextMarker);
    m_more = !m_nextMarker.empty();
    return Page::Success(answer, std::move(items));
  });
}

}  // namespace SorvelClient
