#include "data_sources/data_source_cached.h"

#include <algorithm>

#include "base/file_name.h"
#include "data_sources/cache_copy.h"
#include "data_sources/cache_writer.h"
#include "data_sources/data_source_file.h"
#include "data_sources/object_names.h"

namespace {

bool startsWith(const std::u16string& text, const char16_t* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// True when a cache key could leave the cache folder: a NUL or a dot segment (the rule of every
// object name), or (with `noColon`) a drive or stream name (":").
bool escapesCacheFolder(const std::u16string& key, bool noColon) {
  return hasDotSegmentOrNul(key) || (noColon && key.find(u':') != std::u16string::npos);
}

// The full name of the object `dataSource` is opened on, which its copy's record keeps.
std::u16string objectName(const DataSource& dataSource) {
  DataSourceURL full;
  dataSource.getURL(full);
  return full.getPath();
}

}  // namespace

// ---- DataSourceAccountCached

DataSourceStatus DataSourceAccountCached::setCacheAccount(std::shared_ptr<DataSourceAccount> account) {
  assignCacheAccount(std::move(account));
  return DataSourceStatus::Status_OK;
}

void DataSourceAccountCached::assignCacheAccount(std::shared_ptr<DataSourceAccount> account) {
  m_cacheAccount = std::move(account);
}

std::shared_ptr<DataSourceAccount> DataSourceAccountCached::getCacheAccount() {
  return m_cacheAccount;
}

DataSourceStatus DataSourceAccountCached::getCacheURL(const DataSourceURL& url, DataSourceURL& out) {
  // The key comes from object names; the account's own prefix path may start with a scheme.
  if (escapesCacheFolder(url.getPath(), true) || escapesCacheFolder(m_prefixPath.getPath(), false) ||
      escapesCacheFolder(m_accountName, false)) {
    return DataSourceStatus::Status_Error;
  }
  out = DataSourceURL(m_accountName);
  out.append(m_prefixPath);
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
  if (m_cacheEnabled) {
    if (m_account == nullptr) return DataSourceStatus::Status_Error_No_Account;
    std::u16string name = url.getPath();
    if (startsWith(name, u"http:") || startsWith(name, u"https:")) {
      DataSourceURL folder(KvFileName::GetDirectoryName(name.c_str()));
      folder.replaceAll(u"/", u"-");
      folder.replaceAll(u":", u"-");
      const KvFileName file(KvFileName::PartBasenameAndExtension, name.c_str());
      name = folder.getPath() + u"/" + file;
    }
    const DataSourceURL key(m_session.getSessionKey() + u"/" + name);
    DataSourceURL cacheURL;
    const DataSourceStatus status = m_account->getCacheURL(key, cacheURL);
    if (!status.isOK()) return status;
    m_cacheURL = cacheURL;
  }
  return DataSourceBuffered::open(url, mode);
}

DataSourceStatus DataSourceCached::read(std::shared_ptr<DataSourceBuffer> buffer) {
  m_fromCache = false;
  // Only a data source opened for reading reads, from a copy neither: in write mode the copy
  // would take the place of the bytes written for the upload.
  if (m_mode != DataSourceMode::Read) return DataSourceStatus::Status_Error;
  auto bytes = buffer != nullptr ? buffer->getBuffer() : nullptr;
  const size_t before = bytes != nullptr ? bytes->size() : 0;
  m_readStart = before;
  if (m_cacheEnabled) {
    if (readFromCache(buffer).isOK()) {
      m_fromCache = true;
      // The own buffer holds this object's bytes too, for a copy queued again at close.
      shareReadVector(bytes);
      return DataSourceStatus::Status_OK;
    }
    m_writeToCache = true;
  }
  const DataSourceStatus status = DataSourceBuffered::read(buffer);
  if (m_writeToCache) {
    // Only an object that arrived is copied, and only its own bytes: neither what the buffer
    // held before nor a failed download becomes a copy that later reads would serve.
    m_writeToCache = false;
    if (status.isOK()) writeToCache(buffer, before);
  }
  return status;
}

DataSourceStatus DataSourceCached::close() {
  const DataSourceStatus status = DataSourceBuffered::close();
  if (status.isOK() && m_cacheEnabled && m_mode == DataSourceMode::Read && m_writeToCache &&
      m_buffer != nullptr) {
    const DataSourceStatus queued = writeToCache(m_buffer, m_readStart);
    if (!queued.isOK()) return queued;
    m_writeToCache = false;
  }
  return status;
}

DataSourceStatus DataSourceCached::readFromCache(std::shared_ptr<DataSourceBuffer> buffer) {
  if (m_cacheDataSource == nullptr && m_account != nullptr) {
    auto cacheAccount = m_account->getCacheAccount();
    if (cacheAccount != nullptr) {
      m_cacheDataSource = cacheAccount->createDataSource(m_name + u"-Cache", m_session);
      if (m_cacheDataSource == nullptr) return DataSourceStatus::Status_Error;
      // Others may write the cache folder: a copy is read only from a regular file of its own.
      if (auto* file = dynamic_cast<DataSourceFile*>(m_cacheDataSource.get())) {
        file->setFolderOthersMayWrite(true);
      }
    }
  }
  if (m_cacheDataSource == nullptr) return DataSourceStatus::Status_Error_No_Cache;
  if (!m_cacheDataSource->open(m_cacheURL, DataSourceMode::Read).isOK()) {
    return DataSourceStatus::Status_Error_Create_File;
  }
  auto bytes = buffer != nullptr ? buffer->getBuffer() : nullptr;
  const size_t before = bytes != nullptr ? bytes->size() : 0;
  const bool read = m_cacheDataSource->read(buffer).isOK();
  const bool closed = m_cacheDataSource->close().isOK();
  // Only a whole copy of this very object is served; anything else leaves the buffer as it was.
  if (read && closed && bytes != nullptr &&
      CacheCopy::takeObject(*bytes, before, objectName(*this))) {
    return DataSourceStatus::Status_OK;
  }
  if (bytes != nullptr && bytes->size() > before) bytes->resize(before);
  return DataSourceStatus::Status_Error_Create_File;
}

DataSourceStatus DataSourceCached::writeToCache(std::shared_ptr<DataSourceBuffer> buffer,
                                               size_t from) {
  if (m_cacheDataSource == nullptr) return DataSourceStatus::Status_OK;
  auto bytes = buffer != nullptr ? buffer->getBuffer() : nullptr;
  if (bytes == nullptr) return DataSourceStatus::Status_Error;
  auto entry = std::make_shared<CacheWriter::CacheData>();
  m_cacheDataSource->getURL(entry->path);
  entry->object = objectName(*this);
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
