// The storage container of a record: ContainerClient asks the service for the container URL with
// its access query and caches the answer; BlobIterator lists the container's blobs page by page
// with the storage service's List Blobs operation, authorised by that access query alone.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include <kovrane/KvHttpR02/http_client.h>
#include <kovrane/SorvelClient/client.h>
#include <kovrane/SorvelClient/export.h>
#include <kovrane/SorvelClient/response.h>
#include <kovrane/base/clock.h>
#include <kovrane/base/mutex.h>
#include <kovrane/base/refcounted.h>
#include <kovrane/base/strings.h>

namespace SorvelClient {

// The access asked for; every value other than Read counts as Write.
enum class BlobAccessType : int32_t {
  Read = 0,
  Write = 1,
};

class SORVEL_CLIENT_EXPORT ContainerClient : public RefCountedBase {
 public:
  // How long an answer of the service is kept: a success, and a failure.
  static constexpr int64_t kSuccessLifetimeNanoseconds = 3000LL * 1000000000LL;
  static constexpr int64_t kFailureLifetimeNanoseconds = 30LL * 1000000000LL;

  // Made by Client::CreateContainerClient.
  ContainerClient(Utf8String id, Utf8String repository, BlobAccessType access,
                  RefCountedPtr<Client> client);

  // The container URL with its access query: the cached answer while it lasts, else a new answer
  // of the service. Callers on other threads wait meanwhile and then share that answer.
  Response<Utf8String> GetContainerUrl();

  const Utf8String& GetId() const { return m_id; }
  const Utf8String& GetRepository() const { return m_repository; }
  BlobAccessType GetAccess() const { return m_access; }
  const RefCountedPtr<Client>& GetClient() const { return m_client; }

 private:
  const Utf8String m_id;
  const Utf8String m_repository;
  const BlobAccessType m_access;
  const RefCountedPtr<Client> m_client;
  const Http::HttpClient m_httpClient;
  KvMutex m_mutex;
  Response<Utf8String> m_cached KV_GUARDED_BY(m_mutex) =
      Response<Utf8String>::Failure("Undefined Error");
  // Steady-clock nanoseconds; 0: nothing cached yet.
  int64_t m_deadline KV_GUARDED_BY(m_mutex) = 0;
};

// One listed blob.
class SORVEL_CLIENT_EXPORT BlobItem {
 public:
  BlobItem() = default;
  BlobItem(Utf8String name, uint64_t size) : m_name(std::move(name)), m_size(size) {}

  const Utf8String& GetName() const { return m_name; }
  // Bytes.
  uint64_t GetSize() const { return m_size; }

 private:
  Utf8String m_name;
  uint64_t m_size = 0;
};

// Lists the blobs of a container whose names begin with a prefix (empty: all), one page per
// ReadNext. One iterator is stepped by one thread at a time.
class SORVEL_CLIENT_EXPORT BlobIterator {
 public:
  explicit BlobIterator(RefCountedPtr<ContainerClient> containerClient,
                        Utf8String prefix = Utf8String());

  // The List Blobs URL of the next page. Fails with the container URL's failure, or when the
  // container URL is not an "https://" URL (its access query would travel in clear), has a
  // fragment or holds more than one "?".
  Response<Utf8String> GetListUrl();
  // The next page: its blobs in document order. "No more items" after the last page or after a
  // failure. A page whose next marker was already sent by this iterator fails, and ends the
  // listing.
  Response<std::vector<BlobItem>> ReadNext();

  bool HasMore() const { return m_more; }
  const Utf8String& GetNextMarker() const { return m_nextMarker; }
  const Utf8String& GetPrefix() const { return m_prefix; }

 private:
  bool m_more = true;
  Utf8String m_nextMarker;
  RefCountedPtr<ContainerClient> m_containerClient;
  Utf8String m_prefix;
  Http::HttpClient m_httpClient;
  std::set<Utf8String> m_sentMarkers;  // every marker a page was asked with
};

}  // namespace SorvelClient
