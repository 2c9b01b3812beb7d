#include <kovrane/data_sources/data_source_cached.h>

#include <algorithm>
#include <string>

#include <kovrane/base/file_name.h>
#include <kovrane/data_sources/cache_copy.h>
#include <kovrane/data_sources/cache_writer.h>
#include <kovrane/data_sources/data_source_file.h>
#include <kovrane/data_sources/data_source_manager.h>
#include <kovrane/data_sources/object_names.h>
#include <kovrane/platform/env.h>
#include "sha256.h"

namespace {

bool startsWith(const std::u16string& text, const char16_t* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// True when a cache key could leave the cache folder: a NUL or a dot segment (the rule of every
// object name), or (with `noColon`) a drive or stream name (":").
bool escapesCacheFolder(const std::u16string& key, bool noColon) {
  return hasDotSegmentOrNul(key) || (noColon && key.find(u':') != std::u16string::npos);
}

// The folder that keeps a query's objects apart: "q-" and the first half of the SHA-256 of its
// UTF-8 text, so that neither the query (an access signature) nor a way back to it is kept.
std::u16string queryFolder(const std::u16string& query) {
  const std::string digest = Sha256Hex(ToUtf8(query), 16);
  return u"q-" + std::u16string(digest.begin(), digest.end());
}

// `text` without credentials and query, the query's folder (queryFolder) put before its last
// segment: "c/full.bin?sig=x" is kept as "c/q-<digest>/full.bin".
std::u16string safeName(const std::u16string& text) {
  std::u16string query;
  std::u16string name = withoutCredentialsAndQuery(text, &query);
  if (query.empty()) return name;
  const size_t slash = name.rfind(u'/');
  const size_t at = slash == std::u16string::npos ? 0 : slash + 1;
  return name.insert(at, queryFolder(query) + u"/");
}

// The full name of the object `dataSource` is opened on, as its copy's record keeps it: without
// credentials, its query kept apart by the query's digest ("?q-<digest>").
std::u16string objectName(const DataSource& dataSource) {
  DataSourceURL full;
  dataSource.getURL(full);
  std::u16string query;
  std::u16string name = withoutCredentialsAndQuery(full.getPath(), &query);
  if (!query.empty()) name += u"?" + queryFolder(query);
  return name;
}

}  // namespace

// ---- DataSourceAccountCached

DataSourceStatus DataSourceAccountCached::setCacheAccount(
    std::shared_ptr<DataSourceAccount> account) {
  assignCacheAccount(std::move(account));
  return DataSourceStatus::Status_OK;
}

void DataSourceAccountCached::assignCacheAccount(std::shared_ptr<DataSourceAccount> account) {
  KvPlainLock guard(m_cacheAccountMutex);
  m_cacheAccount.swap(account);
  // The one replaced is dropped when `account` goes, after the lock.
}

std::shared_ptr<DataSourceAccount> DataSourceAccountCached::getCacheAccount() {
  KvPlainLock guard(m_cacheAccountMutex);
  return m_cacheAccount;
}

DataSourceStatus DataSourceAccountCached::getCacheURL(const DataSourceURL& url,
                                                      DataSourceURL& out) {
  // The key comes from object names; the account's own prefix path may start with a scheme.
  if (escapesCacheFolder(url.getPath(), true) ||
      escapesCacheFolder(m_prefixPath.getPath(), false) ||
      escapesCacheFolder(m_accountName, false)) {
    return DataSourceStatus::Status_Error;
  }
  // A prefix path with credentials or a query keeps neither in the copies' names.
  out = DataSourceURL(m_accountName);
  out.append(DataSourceURL(safeName(m_prefixPath.getPath())));
  out.append(url);
  return DataSourceStatus::Status_OK;
}

// ---- DataSourceCached

DataSourceCached::DataSourceCached(std::shared_ptr<DataSourceAccount> account,
                                   const DataSourceSession& session)
    : DataSourceBuffered(std::move(account), session) {
  m_cacheEnabled = m_account != nullptr && m_account->getCacheAccount() != nullptr;
}

DataSourceStatus DataSourceCached::open(const DataSourceURL& url, DataSourceMode mode) {
  bool cacheEnabled = false;
  {
    KvPlainLock guard(m_stateMutex);
    cacheEnabled = m_cacheEnabled;
  }
  if (cacheEnabled) {
    if (m_account == nullptr) return DataSourceStatus::Status_Error_No_Account;
    const std::u16string& object = url.getPath();
    if (object != m_namedObject) {
      // Neither the query (an access signature) nor the credentials of the URL go into the name:
      // a query is kept apart by its digest (safeName).
      std::u16string query;
      std::u16string name = withoutCredentialsAndQuery(object, &query);
      if (startsWith(name, u"http:") || startsWith(name, u"https:")) {
        DataSourceURL folder(KvFileName::GetDirectoryName(name.c_str()));
        folder.replaceAll(u"/", u"-");
        folder.replaceAll(u":", u"-");
        const KvFileName file(KvFileName::PartBasenameAndExtension, name.c_str());
        name = folder.getPath() + u"/" + file;
      }
      m_namedObject = object;
      m_copyName = safeName(name + query);
    }
    const DataSourceURL key(m_session.getSessionKey() + u"/" + m_copyName);
    DataSourceURL cacheURL;
    const DataSourceStatus status = m_account->getCacheURL(key, cacheURL);
    if (!status.isOK()) {
      // Refused as the names that leave the account's root are: a read or close after it
      // neither serves nor copies the object opened before.
      KvPlainLock guard(m_stateMutex);
      m_readWhole = false;
      openOnNothing();
      return status;
    }
    m_cacheURL = cacheURL;
  }
  KvPlainLock guard(m_stateMutex);
  // The own buffer holds the object opened before: close never queues it as this one's copy.
  m_readWhole = false;
  return DataSourceBuffered::open(url, mode);
}

DataSourceStatus DataSourceCached::read(std::shared_ptr<DataSourceBuffer> buffer) {
  auto bytes = buffer != nullptr ? buffer->getBuffer() : nullptr;
  const size_t before = bytes != nullptr ? bytes->size() : 0;
  bool cacheEnabled = false;
  std::u16string object;
  {
    KvPlainLock guard(m_stateMutex);
    m_fromCache = false;
    m_readWhole = false;
    // Only a data source opened for reading reads, from a copy neither: in write mode the copy
    // would take the place of the bytes written for the upload.
    if (m_mode != DataSourceMode::Read) return DataSourceStatus::Status_Error;
    m_readStart = before;
    cacheEnabled = m_cacheEnabled;
    object = objectName(*this);
  }
  bool queue = false;
  if (cacheEnabled) {
    if (readFromCache(buffer, object).isOK()) {
      KvPlainLock guard(m_stateMutex);
      m_fromCache = true;
      // The own buffer holds this object's bytes too, for a copy queued again at close.
      shareReadVector(bytes);
      m_readWhole = true;
      return DataSourceStatus::Status_OK;
    }
    queue = true;
  }
  const DataSourceStatus status = DataSourceBuffered::read(buffer);
  std::shared_ptr<DataSource> cache;
  {
    KvPlainLock guard(m_stateMutex);
    // Only an object that arrived whole is copied, and only its own bytes: neither what the
    // buffer held before, nor a failed download, nor one whose data source was destroyed
    // meanwhile (its transfer was stopped) becomes a copy that later reads would serve.
    queue = (queue || m_writeToCache) && status.isOK() && !stopRequested();
    m_writeToCache = false;
    m_readWhole = status.isOK();
    cache = m_cacheDataSource;
  }
  if (queue) queueCopy(cache, bytes, before, object);
  return status;
}

DataSourceStatus DataSourceCached::write(std::shared_ptr<DataSourceBuffer> buffer) {
  KvPlainLock guard(m_stateMutex);
  return DataSourceBuffered::write(std::move(buffer));
}

DataSourceStatus DataSourceCached::close() {
  std::shared_ptr<DataSource> cache;
  std::shared_ptr<DataSourceBuffer::Bytes> own;
  size_t from = 0;
  std::u16string object;
  {
    KvPlainLock guard(m_stateMutex);
    const DataSourceStatus status = DataSourceBuffered::close();
    // Never the bytes of a read still running (a close from another thread), nor of one that
    // failed.
    if (!status.isOK() || !m_cacheEnabled || m_mode != DataSourceMode::Read || !m_writeToCache ||
        !m_readWhole || m_buffer == nullptr) {
      return status;
    }
    cache = m_cacheDataSource;
    own = m_buffer->getBuffer();
    from = m_readStart;
    object = objectName(*this);
  }
  const DataSourceStatus queued = queueCopy(cache, own, from, object);
  if (!queued.isOK()) return queued;
  KvPlainLock guard(m_stateMutex);
  m_writeToCache = false;
  return DataSourceStatus::Status_OK;
}

void DataSourceCached::setCacheEnabled(bool enabled) {
  KvPlainLock guard(m_stateMutex);
  m_cacheEnabled = enabled;
}

bool DataSourceCached::getCacheEnabled() {
  KvPlainLock guard(m_stateMutex);
  return m_cacheEnabled;
}

void DataSourceCached::setWriteToCache() {
  KvPlainLock guard(m_stateMutex);
  m_writeToCache = true;
}

std::shared_ptr<DataSource> DataSourceCached::getCacheDataSource() {
  KvPlainLock guard(m_stateMutex);
  return m_cacheDataSource;
}

std::shared_ptr<DataSource> DataSourceCached::companion(DataSourceStatus& status) {
  {
    KvPlainLock guard(m_stateMutex);
    if (m_cacheDataSource != nullptr) return m_cacheDataSource;
  }
  auto cacheAccount = m_account != nullptr ? m_account->getCacheAccount() : nullptr;
  if (cacheAccount == nullptr) {
    status = DataSourceStatus::Status_Error_No_Cache;
    return nullptr;
  }
  // Made outside the lock: the registry may be destroying this very data source meanwhile.
  auto made = cacheAccount->createDataSource(m_name + u"-Cache", m_session);
  if (made == nullptr) {
    status = DataSourceStatus::Status_Error;
    return nullptr;
  }
  // Others may write the cache folder: a copy is read only from a regular file of its own.
  if (auto* file = dynamic_cast<DataSourceFile*>(made.get())) file->setFolderOthersMayWrite(true);
  {
    KvPlainLock guard(m_stateMutex);
    if (!stopRequested()) {
      if (m_cacheDataSource == nullptr) m_cacheDataSource = made;
      return m_cacheDataSource;
    }
  }
  // Destroyed while its companion was made, which the destroy could not see: it goes too.
  DataSourceManager::Get().destroyDataSource(made);
  status = DataSourceStatus::Status_Error_Create_File;
  return nullptr;
}

DataSourceStatus DataSourceCached::readFromCache(std::shared_ptr<DataSourceBuffer> buffer) {
  return readFromCache(std::move(buffer), objectName(*this));
}

DataSourceStatus DataSourceCached::readFromCache(std::shared_ptr<DataSourceBuffer> buffer,
                                                 const std::u16string& object) {
  DataSourceStatus status = DataSourceStatus::Status_OK;
  // Held for the whole read: a destroy on another thread may drop the registry's reference.
  const std::shared_ptr<DataSource> cache = companion(status);
  if (cache == nullptr) return status;
  auto bytes = buffer != nullptr ? buffer->getBuffer() : nullptr;
  const size_t before = bytes != nullptr ? bytes->size() : 0;
  auto* file = dynamic_cast<DataSourceFile*>(cache.get());
  platform::FileVersion version;
  std::string record;
  // A copy kept open since it was served, at a version trusted still: as many bytes as that
  // version held are read, and the look at its name after the read tells that the name leads to
  // it and neither the bytes nor the record changed; no record or end of file is read.
  const bool held =
      file != nullptr && bytes != nullptr &&
      file->openHeldAndRead(m_cacheURL, *bytes, &CacheCopy::isTrusted, version, record);
  if (held) {
    if (CacheCopy::matchesFile(version, record, bytes->data() + before, bytes->size() - before,
                               object)) {
      file->holdAfterClose(version, record);
      if (cache->close().isOK()) return DataSourceStatus::Status_OK;
    }
    bytes->resize(before);
  } else if (!cache->open(m_cacheURL, DataSourceMode::Read).isOK()) {
    return DataSourceStatus::Status_Error_Create_File;
  }
  // The record comes from the very file whose bytes are read; a file without one is not read.
  // Copies of an account other than a file account have no record, so they are never served.
  record.clear();
  platform::ErrorCause cause = platform::ErrorCause::kNone;
  const bool recorded =
      file != nullptr &&
      file->getExtendedAttribute(CacheCopy::kAttributeName, record, &cause).isOK();
  if (cause == platform::ErrorCause::kNotSupported) {
    DataSourceURL path;
    cache->getURL(path);
    CacheCopy::warnNoRecords(path.getPath());
  }
  const bool read = recorded && cache->read(buffer).isOK();
  const bool versioned = read && file->getVersion(version).isOK();
  // Only a whole copy of this very object is served; anything else leaves the buffer as it was.
  // The file of a served copy stays open for the next read of it.
  const bool served = versioned && bytes != nullptr && bytes->size() >= before &&
                      CacheCopy::matchesFile(version, record, bytes->data() + before,
                                             bytes->size() - before, object);
  if (served) file->holdAfterClose(version, record);
  const bool closed = cache->close().isOK();
  if (served && closed) return DataSourceStatus::Status_OK;
  if (bytes != nullptr && bytes->size() > before) bytes->resize(before);
  return DataSourceStatus::Status_Error_Create_File;
}

DataSourceStatus DataSourceCached::writeToCache(std::shared_ptr<DataSourceBuffer> buffer,
                                                size_t from) {
  return queueCopy(getCacheDataSource(), buffer != nullptr ? buffer->getBuffer() : nullptr, from,
                   objectName(*this));
}

DataSourceStatus DataSourceCached::queueCopy(const std::shared_ptr<DataSource>& cache,
                                             const std::shared_ptr<DataSourceBuffer::Bytes>& bytes,
                                             size_t from, const std::u16string& object) {
  if (cache == nullptr) return DataSourceStatus::Status_OK;
  if (bytes == nullptr) return DataSourceStatus::Status_Error;
  auto entry = std::make_shared<CacheWriter::CacheData>();
  cache->getURL(entry->path);
  entry->object = object;
  // The writer gets bytes of its own: the caller may change or drop its buffer at once.
  entry->buffer = std::make_shared<DataSourceBuffer>();
  entry->buffer->setBuffer(std::make_shared<DataSourceBuffer::Bytes>(
      bytes->begin() + static_cast<std::ptrdiff_t>(std::min(from, bytes->size())), bytes->end()));
  // Without a writer thread (none could be started) the copy is written here.
  auto writer = CacheWriter::getInstance();
  if (writer == nullptr) return CacheWriter::write(*entry);
  writer->enqueue(std::move(entry));
  return DataSourceStatus::Status_OK;
}
