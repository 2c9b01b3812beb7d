#include "data_sources/data_source_file.h"

#include <new>

#include "base/file_name.h"
#include "base/types.h"
#include "data_sources/object_names.h"
#include "logging/logger.h"

namespace {

constexpr KovraneStatus kOk = KovraneStatus::SUCCESS;
// Local file accounts log only a path they refuse.
constexpr char kLogNamespace[] = "Zumbrel::StrevaloAccountFile";

}  // namespace

// ---- DataSourceAccountFile

DataSourceAccountFile::DataSourceAccountFile(const std::u16string& serviceName,
                                             const std::u16string& accountName,
                                             const std::u16string& identifier,
                                             const std::u16string& key)
    : DataSourceAccount(serviceName, accountName, identifier, key) {}

std::shared_ptr<DataSource> DataSourceAccountFile::makeDataSource(
    std::shared_ptr<DataSourceAccount> self, const DataSourceSession& session) {
  return std::make_shared<DataSourceFile>(std::move(self), session);
}

DataSourceStatus DataSourceAccountFile::destroyDataSource(std::shared_ptr<DataSource> dataSource) {
  return dataSource != nullptr ? DataSourceStatus::Status_OK : DataSourceStatus::Status_Error;
}

// ---- DataSourceFile

DataSourceFile::DataSourceFile(std::shared_ptr<DataSourceAccount> account,
                               const DataSourceSession& session)
    : DataSource(std::move(account), session) {}

DataSourceFile::~DataSourceFile() { m_file.Close(); }

DataSourceStatus DataSourceFile::open(const DataSourceURL& url, DataSourceMode mode) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (leavesAccountRoot(url.getPath())) {
    DataSource::open(DataSourceURL(), DataSourceMode::None);
    m_file.Close();
    return DataSourceStatus::Status_Error_Open;
  }
  DataSource::open(url, mode);
  if (m_account == nullptr) return DataSourceStatus::Status_Error_Open;
  DataSourceURL full;
  getURL(full);
  std::u16string path;
  const DataSourceStatus converted = full.toFilePath(path);
  if (!converted.isOK()) {
    NativeLogging::LoggingManager::GetLogger(kLogNamespace)
        ->ErrorPrintf(
            u"'%ls' is no local path: a file account takes a drive-letter path "
            u"(\"C:\\data\") or a rooted POSIX path (\"/data\")",
            full.getPath().c_str());
    return converted;
  }

  if (m_file.IsOpen()) return DataSourceStatus::Status_OK;
  if (mode == DataSourceMode::Write) {
    const WString folder = KvFileName::GetDirectoryName(path.c_str());
    if (!folder.empty() && !KvFileName::DoesPathExist(folder.c_str()) &&
        KvFileName::CreateNewDirectory(folder.c_str()) != KvFileNameStatus::Ok) {
      return DataSourceStatus::Status_Error_Create_Directory;
    }
    // Opening for writing replaces the old content.
    if (m_file.Create(path.c_str(), true) != kOk) return DataSourceStatus::Status_Error_Create_File;
    return DataSourceStatus::Status_OK;
  }
  const KovraneStatus opened = m_othersMayWrite
                                   ? m_file.OpenNoFollow(path.c_str(), KvFile::AccessRead)
                                   : m_file.Open(path.c_str(), KvFile::AccessRead);
  if (opened != kOk) return DataSourceStatus::Status_Error_Open;
  return DataSourceStatus::Status_OK;
}

DataSourceStatus DataSourceFile::close() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_file.Close();
  return DataSourceStatus::Status_OK;
}

DataSourceStatus DataSourceFile::read(std::shared_ptr<DataSourceBuffer> buffer) {
  std::lock_guard<std::mutex> guard(m_mutex);
  auto bytes = buffer != nullptr ? buffer->getBuffer() : nullptr;
  if (bytes == nullptr) return DataSourceStatus::Status_Error;
  if (bytes->empty()) {
    // Straight into the caller's vector: no second copy of a large file.
    if (m_file.ReadEntireFile(*bytes) != kOk) return DataSourceStatus::Status_Error_Read;
    return DataSourceStatus::Status_OK;
  }
  std::vector<uint8_t> content;
  if (m_file.ReadEntireFile(content) != kOk) return DataSourceStatus::Status_Error_Read;
  try {
    bytes->reserve(bytes->size() + content.size());
  } catch (const std::bad_alloc&) {
    return DataSourceStatus::Status_Error_Read;  // the caller's bytes stay as they were
  }
  bytes->insert(bytes->end(), content.begin(), content.end());
  return DataSourceStatus::Status_OK;
}

DataSourceStatus DataSourceFile::getExtendedAttribute(const char* name, std::string& value,
                                                      platform::ErrorCause* cause) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_file.GetExtendedAttribute(name, value, cause) != kOk) {
    return DataSourceStatus::Status_Error_Read;
  }
  return DataSourceStatus::Status_OK;
}

DataSourceStatus DataSourceFile::getVersion(platform::FileVersion& version) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_file.GetVersion(version) != kOk) return DataSourceStatus::Status_Error_Read;
  return DataSourceStatus::Status_OK;
}

DataSourceStatus DataSourceFile::write(std::shared_ptr<DataSourceBuffer> buffer) {
  std::lock_guard<std::mutex> guard(m_mutex);
  auto bytes = buffer != nullptr ? buffer->getBuffer() : nullptr;
  if (bytes == nullptr) return DataSourceStatus::Status_Error;
  if (m_file.Write(bytes->data(), bytes->size()) != kOk) return DataSourceStatus::Status_Error_Write;
  return DataSourceStatus::Status_OK;
}
