// Client: the synchronous REST client of the Sorvel web service, with its token provider, the
// server URL of each environment, the record operations and the record pages and iterators.
//
// Every operation sends at most one HTTPS request, blocks the calling thread until it has
// finished and reports through its Response; nothing throws and nothing is logged. An answer's
// body is read in one pass that keeps only what the operation hands back, so the operation takes
// at most four times the body's size; memory that runs out fails it with "Out of memory.". A
// request not finished within the time limit of Http::HttpSettings fails as timed out. The client
// holds no lock and keeps nothing from one request to the next, so one client may serve several
// threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <kovrane/KvHttpR02/http_client.h>
#include <kovrane/SorvelClient/export.h>
#include <kovrane/SorvelClient/records.h>
#include <kovrane/SorvelClient/response.h>
#include <kovrane/base/refcounted.h>
#include <kovrane/base/strings.h>

namespace SorvelClient {

// Supplies the complete value of the "Authorization" header; asked once for every request to the
// service, on the calling thread, just before the request is sent.
class SORVEL_CLIENT_EXPORT ITokenProvider : public RefCountedBase {
 public:
  virtual Utf8String GetToken() = 0;
};

// Settings of the library; thread-safe.
struct SORVEL_CLIENT_EXPORT ServiceSettings {
  // The host of the Sorvel web service, "name" or "name:port". False (and nothing changed) for
  // text that is not a host name with an optional port.
  static bool SetHost(const char* host);
  static Utf8String GetHost();
};

// "https://" + ("qa-" for environment 102, "dev-" for 103) + the service host +
// "/v2.4/Repositories/K7RBXqPlugin--".
SORVEL_CLIENT_EXPORT Utf8String GetServerUrl(int environment);

// Fields records can be ordered by.
enum class SortField : int32_t {
  Name = 0,
  Type = 1,
  Dataset = 2,
  Group = 3,
  Size = 4,
  ModifiedTimestamp = 5,
  LastAccessedTimestamp = 6,
  CreatedTimestamp = 7,
};
// The query name of a field ("Name", ...); empty text for any other value.
SORVEL_CLIENT_EXPORT Utf8String GetSortFieldName(SortField field);

// Ordering and type filter of a record list.
class SORVEL_CLIENT_EXPORT QueryOptions {
 public:
  // Sets the ordering; ClearSortField removes it.
  void SetSortField(SortField field, bool descending = false) {
    m_sortField = field;
    m_sortFieldIsNull = false;
    m_descending = descending;
  }
  void ClearSortField() { m_sortFieldIsNull = true; }
  // Only records of these types are listed; empty: all.
  void SetTypeFilter(std::vector<Utf8String> types) { m_typeFilter = std::move(types); }

  SortField GetSortField() const { return m_sortField; }
  bool IsSortFieldNull() const { return m_sortFieldIsNull; }
  bool IsDescending() const { return m_descending; }
  const std::vector<Utf8String>& GetTypeFilter() const { return m_typeFilter; }

 private:
  SortField m_sortField = SortField::Name;
  bool m_sortFieldIsNull = true;
  bool m_descending = false;
  std::vector<Utf8String> m_typeFilter;
};

// One page of records, in the order of the answer; an entry is empty when its properties lack
// "Id".
template <typename T>
class SORVEL_CLIENT_EXPORT PageResult : public std::vector<T> {
 public:
  using std::vector<T>::vector;
};

using SorvelBasePtr = RefCountedPtr<SorvelBase>;
using SorvelPtr = RefCountedPtr<Sorvel>;

enum class BlobAccessType : int32_t;
class ContainerClient;
template <typename T>
class SorvelIterator;

class SORVEL_CLIENT_EXPORT Client : public RefCountedBase {
 public:
  // A new client, or an empty pointer when the token provider is empty or memory ran out.
  static RefCountedPtr<Client> CreateClient(RefCountedPtr<ITokenProvider> tokenProvider,
                                            Utf8String userAgent, int environment);
  // Make clients with CreateClient: a client lives in a RefCountedPtr.
  Client(RefCountedPtr<ITokenProvider> tokenProvider, Utf8String userAgent, int environment);

  // A request with "Content-Type" = "application/json", "User-Agent" = the user agent and
  // "Authorization" = the token provider's token.
  Http::Request CreateRequest(const Utf8String& url, const Utf8String& method) const;

  // The record `id` of the repository (null or empty: "Server").
  Response<SorvelPtr> Get(const Utf8String& id, const char* repository) const;
  // Creates a record in its own repository (empty: "Server").
  Response<SorvelPtr> Create(const SorvelCreate& record) const;
  // Changes the fields of the record that the patch does not leave null.
  Response<SorvelPtr> Patch(const Utf8String& id, const char* repository,
                            const SorvelPatch& patch) const;
  Response<void> Delete(const Utf8String& id) const;
  // Links the record to a project, or removes that link.
  Response<void> Associate(const Utf8String& id, const Utf8String& projectId) const;
  Response<void> Dissociate(const Utf8String& id, const Utf8String& projectId) const;

  // A container client of the record's storage container (null repository: empty), empty when
  // memory ran out. Sends nothing.
  RefCountedPtr<ContainerClient> CreateContainerClient(const Utf8String& id, const char* repository,
                                                       BlobAccessType access);
  // Asks the service for the container URL with its access query.
  Response<Utf8String> RequestContainerUrl(const Utf8String& id, const Utf8String& repository,
                                           BlobAccessType access) const;

  // Iterators over the record list of a project (null or empty: all of "Server"). Send nothing.
  SorvelIterator<SorvelBasePtr> CreateIterator(const char* projectId, uint16_t pageSize,
                                               std::shared_ptr<QueryOptions> options);
  SorvelIterator<SorvelPtr> CreateDetailedIterator(const char* projectId, uint16_t pageSize,
                                                   std::shared_ptr<QueryOptions> options);
  // One page of short records (id, name, type) or of full records.
  Response<PageResult<SorvelBasePtr>> GetPage(const char* projectId, uint16_t pageSize,
                                              uint32_t skip,
                                              const std::shared_ptr<QueryOptions>& options) const;
  Response<PageResult<SorvelPtr>> GetDetailedPage(
      const char* projectId, uint16_t pageSize, uint32_t skip,
      const std::shared_ptr<QueryOptions>& options) const;
  // The list query URL.
  Utf8String BuildPageUrl(const char* projectId, uint16_t pageSize, uint32_t skip,
                          const std::shared_ptr<QueryOptions>& options) const;
  // Sends the list query and reads the page.
  Response<PageResult<SorvelBasePtr>> ReadPage(const Utf8String& url) const;
  Response<PageResult<SorvelPtr>> ReadDetailedPage(const Utf8String& url) const;

  const Utf8String& GetServerBaseUrl() const { return m_serverUrl; }
  const Utf8String& GetUserAgent() const { return m_userAgent; }
  int GetEnvironment() const { return m_environment; }

 private:
  RefCountedPtr<ITokenProvider> m_tokenProvider;
  Http::HttpClient m_httpClient;
  int m_environment;
  Utf8String m_userAgent;
  Utf8String m_serverUrl;
};

// Steps through a record list page by page. Each ReadNext asks for the next page, skipping the
// records already listed; the iteration ends after a page shorter than the page size, or after a
// failed page (IsSuccess is false then). Further calls answer "No more items".
template <typename T>
class SORVEL_CLIENT_EXPORT SorvelIterator {
  static_assert(std::is_same_v<T, SorvelBasePtr> || std::is_same_v<T, SorvelPtr>);

 public:
  SorvelIterator(Utf8String projectId, uint16_t pageSize, std::shared_ptr<QueryOptions> options,
                 RefCountedPtr<Client> client)
      : m_projectId(std::move(projectId)),
        m_options(std::move(options)),
        m_pageSize(pageSize),
        m_client(std::move(client)) {}

  bool IsSuccess() const { return m_success; }
  bool HasMore() const { return m_more; }
  const Utf8String& GetProjectId() const { return m_projectId; }
  const std::shared_ptr<QueryOptions>& GetOptions() const { return m_options; }
  uint16_t GetPageSize() const { return m_pageSize; }
  // The number of records listed so far.
  uint32_t GetSkip() const { return m_skip; }
  const RefCountedPtr<Client>& GetClient() const { return m_client; }

  Response<PageResult<T>> ReadNext() {
    if (!m_more || !m_client) {
      m_more = false;
      return Response<PageResult<T>>::Failure("No more items");
    }
    const char* project = m_projectId.empty() ? nullptr : m_projectId.c_str();
    Response<PageResult<T>> page;
    if constexpr (std::is_same_v<T, SorvelPtr>)
      page = m_client->GetDetailedPage(project, m_pageSize, m_skip, m_options);
    else
      page = m_client->GetPage(project, m_pageSize, m_skip, m_options);
    if (!page.IsSuccess()) {
      m_success = false;
      m_more = false;
      return page;
    }
    const size_t count = page.GetValue().size();
    if (count > UINT32_MAX - m_skip)
      m_more = false;
    else
      m_skip += static_cast<uint32_t>(count);
    if (count < m_pageSize || count == 0) m_more = false;
    return page;
  }

 private:
  bool m_success = true;
  Utf8String m_projectId;
  std::shared_ptr<QueryOptions> m_options;
  uint16_t m_pageSize;
  uint32_t m_skip = 0;
  RefCountedPtr<Client> m_client;
  bool m_more = true;
};

}  // namespace SorvelClient
