// The process-wide registry: services by name, each service's accounts by name, and every data
// source by name. Each map has a recursive timed lock taken with a deadline of 30000 ms; an
// operation that does not get it in time changes nothing and returns its empty result.
//
// Lock order when removed objects are finished: service map, then a service's account map, then
// the data-source map. A service's own mutex (one getOrCreateAccount or releaseAccount at a time)
// comes before its account map and the data-source map; a release of a cache account takes the
// cache service's mutex while the account map of the account finished is held. When both
// accounts are of one service, that order is the reverse of getOrCreateAccount's; the two then
// meet only through the map lock's deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <kovrane/base/clock.h>
#include <kovrane/base/mutex.h>
#include <kovrane/data_sources/data_source.h>
#include <kovrane/data_sources/data_source_account.h>
#include <kovrane/data_sources/export.h>

class DataSourceService;

// What a map does with an object it removed (defined with each map's kind).
STREVALO_EXPORT void finishManaged(DataSource& dataSource);
STREVALO_EXPORT void finishManaged(DataSourceService& service);
STREVALO_EXPORT void finishManaged(DataSourceAccount& account);

// The lock of a map: recursive, taken with a deadline on the process clock (KvClock).
class KV_CAPABILITY("mutex") ManagerLock {
 public:
  // Takes the lock by the deadline now + timeoutMs (now itself for 0 or less); false when the
  // deadline passed first. The clock is read again at least every kRecheckNs of waiting.
  bool lockWithin(int32_t timeoutMs) KV_TRY_ACQUIRE(true) {
    const KvClock& clock = KvClock::Get();
    const int64_t now = clock.GetSteadyTime().GetNanoseconds();
    int64_t deadline = now;
    if (timeoutMs > 0) {
      const int64_t add = int64_t{timeoutMs} * 1000000;
      deadline = now > std::numeric_limits<int64_t>::max() - add
                     ? std::numeric_limits<int64_t>::max()
                     : now + add;
    }
    for (;;) {
      const int64_t left = deadline - clock.GetSteadyTime().GetNanoseconds();
      if (left <= 0) return m_mutex.try_lock();
      if (m_mutex.try_lock_for(std::chrono::nanoseconds(left < kRecheckNs ? left : kRecheckNs))) {
        return true;
      }
    }
  }
  void unlock() KV_RELEASE() { m_mutex.unlock(); }

 private:
  static constexpr int64_t kRecheckNs = 100000000;
  std::recursive_timed_mutex m_mutex;
};

// Releases a ManagerLock that lockWithin took, at the end of its scope.
class KV_SCOPED_CAPABILITY ManagerLockHeld {
 public:
  explicit ManagerLockHeld(ManagerLock& lock) KV_REQUIRES(lock) : m_lock(lock) {}
  ManagerLockHeld(const ManagerLockHeld&) = delete;
  ManagerLockHeld& operator=(const ManagerLockHeld&) = delete;
  ~ManagerLockHeld() KV_RELEASE() { m_lock.unlock(); }

 private:
  ManagerLock& m_lock;
};

template <typename T>
class STREVALO_EXPORT Manager {
 public:
  using Map = std::map<std::u16string, std::shared_ptr<T>>;
  using Predicate = std::function<bool(std::shared_ptr<T>)>;

  static constexpr int32_t kTimeoutMs = 30000;

  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  virtual ~Manager() = default;

  virtual void shutdown() { destroyAll(); }

  // Removes the entry holding that very object and finishes it; false when none does.
  virtual bool destroy(std::shared_ptr<T> object) {
    if (!m_lock.lockWithin(m_timeoutMs)) return false;
    ManagerLockHeld held(m_lock);
    if (object == nullptr) return false;
    for (auto it = m_map.begin(); it != m_map.end(); ++it) {
      if (it->second == object) {
        m_map.erase(it);
        finishManaged(*object);
        return true;
      }
    }
    return false;
  }

  // Empties the map and finishes every removed object in name order.
  virtual bool destroyAll() {
    if (!m_lock.lockWithin(m_timeoutMs)) return false;
    ManagerLockHeld held(m_lock);
    Map removed;
    removed.swap(m_map);
    for (auto& entry : removed) finishManaged(*entry.second);
    return true;
  }

  // map[name] := object (an entry of that name is dropped unclosed); the object, or empty.
  std::shared_ptr<T> add(const std::u16string& name, std::shared_ptr<T> object) {
    if (!m_lock.lockWithin(m_timeoutMs)) return nullptr;
    ManagerLockHeld held(m_lock);
    m_map[name] = object;
    return object;
  }

  std::shared_ptr<T> get(const std::u16string& name) {
    if (!m_lock.lockWithin(m_timeoutMs)) return nullptr;
    ManagerLockHeld held(m_lock);
    auto it = m_map.find(name);
    return it != m_map.end() ? it->second : nullptr;
  }

  // The entry of that name after `update` ran on it under the lock (so no walk sees it half
  // changed), or empty.
  std::shared_ptr<T> getAndUpdate(const std::u16string& name,
                                  const std::function<void(T&)>& update) {
    if (!m_lock.lockWithin(m_timeoutMs)) return nullptr;
    ManagerLockHeld held(m_lock);
    auto it = m_map.find(name);
    if (it == m_map.end()) return nullptr;
    update(*it->second);
    return it->second;
  }

  // Calls the predicate with each entry in name order, under the lock, until it answers false.
  // A predicate may remove entries only in the call where it answers false.
  bool forEach(const Predicate& predicate) {
    if (!m_lock.lockWithin(m_timeoutMs)) return false;
    ManagerLockHeld held(m_lock);
    for (auto it = m_map.begin(); it != m_map.end();) {
      auto next = std::next(it);
      if (!predicate(it->second)) break;
      it = next;
    }
    return true;
  }

 protected:
  ManagerLock m_lock;
  Map m_map KV_GUARDED_BY(m_lock);
  const int32_t m_timeoutMs = kTimeoutMs;
};

// The accounts of one service.
class STREVALO_EXPORT DataSourceService : public Manager<DataSourceAccount> {
 public:
  explicit DataSourceService(const std::u16string& name);
  ~DataSourceService() override;

  const std::u16string& getServiceName() const { return m_serviceName; }

  // The registered account of that name, or a new one of the service's class. Empty on failure.
  std::shared_ptr<DataSourceAccount> getOrCreateAccount(const std::u16string& name,
                                                        std::u16string identifier,
                                                        const std::u16string& key);
  virtual std::shared_ptr<DataSourceAccount> createAccount(const std::u16string& name,
                                                           const std::u16string& identifier,
                                                           const std::u16string& key) = 0;
  // Removes the account when nobody but the registry and the caller holds it (use count 3 or
  // less, counting this call's own reference), with its data sources and its cache account;
  // Status_OK then and when it stays. Status_Error when no account of the name is registered.
  virtual DataSourceStatus releaseAccount(const std::u16string& name);

 protected:
  // Set by the constructors, never changed after.
  std::u16string m_serviceName;
  // Makes getOrCreateAccount and releaseAccount one step each (see the lock order above).
  KvPlainMutex m_mutex KV_ACQUIRED_BEFORE(m_lock);
};

class STREVALO_EXPORT DataSourceServiceFile : public DataSourceService {
 public:
  explicit DataSourceServiceFile(const std::u16string& name);
  std::shared_ptr<DataSourceAccount> createAccount(const std::u16string& name,
                                                   const std::u16string& identifier,
                                                   const std::u16string& key) override;
};

class STREVALO_EXPORT DataSourceServiceAzureCURL : public DataSourceService {
 public:
  explicit DataSourceServiceAzureCURL(const std::u16string& name);
  std::shared_ptr<DataSourceAccount> createAccount(const std::u16string& name,
                                                   const std::u16string& identifier,
                                                   const std::u16string& key) override;
};

class STREVALO_EXPORT DataSourceServiceCURL : public DataSourceService {
 public:
  explicit DataSourceServiceCURL(const std::u16string& name);
  std::shared_ptr<DataSourceAccount> createAccount(const std::u16string& name,
                                                   const std::u16string& identifier,
                                                   const std::u16string& key) override;
};

// The services by name.
class STREVALO_EXPORT DataSourceServiceManager : public Manager<DataSourceService> {
 public:
  static constexpr const char16_t* kFileServiceName = u"DataSourceServiceFile";
  static constexpr const char16_t* kAzureServiceName = u"DataSourceServiceAzureCURL";
  static constexpr const char16_t* kCurlServiceName = u"DataSourceServiceCURL";

  // Registers the three services.
  DataSourceServiceManager();

  std::shared_ptr<DataSourceService> getService(const std::u16string& name);
  // Registers each missing built-in service: file, Azure, web, in this order. The first failure
  // is returned.
  DataSourceStatus initializeServices();
  // Status_Error for an empty pointer, Status_Error_Service_Exists for a name registered already.
  DataSourceStatus addService(std::shared_ptr<DataSourceService> service);
  // The account of that name in the first service (name order) that has one.
  std::shared_ptr<DataSourceAccount> findAccount(const std::u16string& accountName);
};

class STREVALO_EXPORT DataSourceManager : public Manager<DataSource>,
                                          public DataSourceServiceManager,
                                          public DataSourceTypes {
 public:
  DataSourceManager();
  ~DataSourceManager() override;

  static DataSourceManager& Get();
  // Registers the missing built-in services; true when all three are there.
  static bool Initialize();
  // Removes every service (with their accounts and those accounts' data sources), closes the
  // pooled transfer handles and releases the cache writer, whose thread is stopped and joined
  // once nothing else holds it. Cache writes still queued are dropped.
  static void Shutdown();

  // Removes every service (not the data sources).
  bool destroyAll() override;

  // The registered data source of that name, given the session and the account's prefix path
  // (its account stays), else a new one.
  std::shared_ptr<DataSource> getOrCreateDataSource(const std::u16string& name,
                                                    std::shared_ptr<DataSourceAccount> account,
                                                    const DataSourceSession& session);
  // A new data source of the account, registered under the name (replacing one of that name).
  std::shared_ptr<DataSource> createDataSource(const std::u16string& name,
                                               std::shared_ptr<DataSourceAccount> account,
                                               const DataSourceSession& session);
  std::shared_ptr<DataSource> getOrCreateThreadDataSource(
      std::shared_ptr<DataSourceAccount> account, const DataSourceSession& session);
  // Removes the data source after its cache companion; Status_OK for an empty pointer,
  // Status_Error when it is not registered.
  DataSourceStatus destroyDataSource(std::shared_ptr<DataSource> dataSource);
  // Destroys every data source of that very account, or whose session has that key.
  DataSourceStatus destroyDataSources(DataSourceAccount& account);
  DataSourceStatus destroyDataSources(const DataSourceSession& session);

  Manager<DataSource>& dataSources() { return *this; }
  DataSourceServiceManager& services() { return *this; }

 private:
  DataSourceStatus destroyDataSourcesWhere(
      const std::function<bool(const std::shared_ptr<DataSource>&)>& match);
};
