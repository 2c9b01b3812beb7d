#include "SorvelClient/container_client.h"

#include <atomic>
#include <charconv>
#include <system_error>

#include "KvXmlR02/xml_reader.h"
#include "base/string_utilities.h"
#include "requests.h"

namespace SorvelClient {

namespace {

constexpr const char* kListFailed = "Unable to list Container Content.";
constexpr const char* kInvalidXml = "Invalid xml content.";

std::atomic<const KvClock*> g_clock{nullptr};

int64_t SteadyNow() {
  const KvClock* clock = g_clock.load();
  return (clock != nullptr ? *clock : KvClock::Get()).GetSteadyTime().GetNanoseconds();
}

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

// The text of the element the reader stands on: its first text node, or empty text when the
// element closes first (so that an empty element never takes a later element's text). 1 when
// read, 0 at the end of the document, -1 on an error.
int ReadElementText(IKvXmlReader& reader, Utf8String& text) {
  text.clear();
  if (reader.IsEmptyElement()) return 1;
  for (;;) {
    const int result = reader.Read();
    if (result != 1) return result;
    const int type = reader.GetCurrentNodeType();
    if (type == KVXML_NODE_TEXT || type == KVXML_NODE_CDATA)
      return reader.GetCurrentNodeValue(text) == KovraneStatus::SUCCESS ? 1 : -1;
    if (type == KVXML_NODE_END_ELEMENT || type == KVXML_NODE_ELEMENT) return 1;
  }
}

bool ParseDecimal(const Utf8String& text, uint64_t& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin == end || *begin < '0' || *begin > '9') return false;
  const std::from_chars_result result = std::from_chars(begin, end, value, 10);
  return result.ec == std::errc() && result.ptr == end;
}

// The blobs of one List Blobs page, and its next marker; false when the text is no listing.
bool ReadListing(const Utf8String& xml, std::vector<BlobItem>& items, Utf8String& nextMarker) {
  KovraneStatus status = KovraneStatus::ERROR;
  RefCountedPtr<IKvXmlReader> reader = KvXmlReader::CreateAndReadFromString(status, xml.c_str(), 0, nullptr);
  if (!reader || status != KovraneStatus::SUCCESS) return false;
  nextMarker.clear();
  int result = 0;
  while ((result = reader->ReadTo(KVXML_NODE_ELEMENT)) == 1) {
    Utf8String name;
    if (reader->GetCurrentNodeName(name) != KovraneStatus::SUCCESS) return false;
    if (name == "Blob") {
      Utf8String blobName, length;
      uint64_t size = 0;
      if (reader->ReadTo(KVXML_NODE_ELEMENT, "Name") != 1 || ReadElementText(*reader, blobName) != 1 ||
          reader->ReadTo(KVXML_NODE_ELEMENT, "Content-Length") != 1 || ReadElementText(*reader, length) != 1 ||
          !ParseDecimal(length, size))
        return false;
      items.emplace_back(std::move(blobName), size);
    } else if (name == "NextMarker") {
      if (ReadElementText(*reader, nextMarker) != 1) return false;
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
  KvMutexHolder holder(m_mutex, KvMutexHolder::LockNow);
  if (m_deadline != 0 && SteadyNow() < m_deadline) return m_cached;
  m_cached = m_client ? m_client->RequestContainerUrl(m_id, m_repository, m_access)
                      : Response<Utf8String>::Failure("Undefined Error");
  m_deadline = SteadyNow() + (m_cached.IsSuccess() ? kSuccessLifetimeNanoseconds : kFailureLifetimeNanoseconds);
  return m_cached;
}

const KvClock* ContainerClient::SetClockForTesting(const KvClock* clock) { return g_clock.exchange(clock); }

BlobIterator::BlobIterator(RefCountedPtr<ContainerClient> containerClient, Utf8String prefix)
    : m_containerClient(std::move(containerClient)), m_prefix(std::move(prefix)), m_httpClient(nullptr, nullptr) {}

Response<Utf8String> BlobIterator::GetListUrl() {
  if (!m_containerClient) return Response<Utf8String>::Failure("Undefined Error");
  const Response<Utf8String> container = m_containerClient->GetContainerUrl();
  if (!container.IsSuccess()) return container;
  if (!StartsWithHttps(container.GetValue()))
    return Response<Utf8String>::Failure("The container URL is not an https URL.", container.GetHttpResponse());
  std::vector<Utf8String> pieces;
  KvStringUtilities::Split(container.GetValue().c_str(), "?", nullptr, pieces);
  const Utf8String base = pieces.empty() ? Utf8String() : pieces[0];
  const Utf8String query = pieces.size() > 1 ? pieces[1] : Utf8String();
  Utf8String url = base + "?restype=container&comp=list";
  if (!m_nextMarker.empty()) url += "&marker=" + EncodeUnreserved(m_nextMarker);
  if (!m_prefix.empty()) url += "&prefix=" + EncodeUnreserved(m_prefix);
  url += "&" + query;
  return Response<Utf8String>::Success(container.GetHttpResponse(), std::move(url));
}

Response<std::vector<BlobItem>> BlobIterator::ReadNext() {
  using Page = Response<std::vector<BlobItem>>;
  if (!m_more) return Page::Failure("No more items");
  m_more = false;  // until this page has been read
  const Response<Utf8String> listUrl = GetListUrl();
  if (!listUrl.IsSuccess()) return Page::Failure(listUrl.GetError(), listUrl.GetHttpResponse());
  const Http::Response answer = PerformAndWait(m_httpClient.CreateRequest(listUrl.GetValue(), "GET"));
  if (answer.GetConnectionStatus() != Http::ConnectionStatus::OK ||
      Http::HttpStatusHelper::GetType(answer.GetHttpStatus()) != Http::HttpStatusType::Success)
    return Page::Failure(kListFailed, answer);
  std::vector<BlobItem> items;
  Utf8String nextMarker;
  if (!ReadListing(answer.GetBody(), items, nextMarker)) {
    m_nextMarker.clear();
    return Page::Failure(kInvalidXml, answer);
  }
  m_nextMarker = std::move(nextMarker);
  m_more = !m_nextMarker.empty();
  return Page::Success(answer, std::move(items));
}

}  // namespace SorvelClient
