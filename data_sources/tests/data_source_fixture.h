// Shared pieces of the data-source tests: a temporary folder seen as drive D:, and an in-memory
// cloud service whose accounts serve objects from a map, so the cache and the registry are tested
// without a server.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include <kovrane/base/string_utilities.h>
#include <kovrane/data_sources/cache_copy.h>
#include <kovrane/data_sources/cache_writer.h>
#include <kovrane/data_sources/data_source.h>
#include <kovrane/data_sources/data_source_cached.h>
#include <kovrane/data_sources/data_source_manager.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/paths.h>
#include "test_support/files.h"
#include "test_support/temp_folder.h"

// UTF-8 text as the wide text of the data-source interfaces.
inline std::u16string Wide(const std::string& text) {
  WString wide(text.c_str(), true);
  return wide;
}

// A host path in the system's form, as UTF-8 (what file URLs and account prefixes take).
inline Utf8String HostPath(const std::filesystem::path& path) {
  Utf8String out;
  const std::u16string windows = platform::FromHostPath(path.string());
  KvStringUtilities::WCharToUtf8(out, windows.c_str());
  return out;
}

// A fresh host folder mapped to drive D: for the life of the object.
class DriveFolder {
 public:
  DriveFolder() { platform::SetDriveMapping(u'D', host_.string()); }
  ~DriveFolder() {
    // A copy the cache writer is still writing lands in this folder, not under the host's root
    // once D: names it again: the writer is stopped and joined first.
    CacheWriter::release();
    platform::SetDriveMapping(u'D', "");
  }
  const std::filesystem::path& host() const { return host_; }

  std::string ReadHost(const std::filesystem::path& relative) const {
    return test_support::ReadFile(host_ / relative);
  }
  void WriteHost(const std::filesystem::path& relative, const std::string& bytes) const {
    test_support::WriteFile(host_ / relative, bytes);
  }

 private:
  test_support::TempFolder folder_{"kv_ds_"};
  std::filesystem::path host_ = folder_.path();
};

inline std::shared_ptr<DataSourceBuffer> BufferOf(const std::string& bytes) {
  auto buffer = std::make_shared<DataSourceBuffer>();
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  buffer->getBuffer()->assign(data, data + bytes.size());
  return buffer;
}

// In one copy: a sanitizer checks it as one range, not byte by byte.
inline std::string TextOf(const std::shared_ptr<DataSourceBuffer>& buffer) {
  const auto& bytes = *buffer->getBuffer();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A cloud data source of the in-memory account.
class MemoryDataSource : public DataSourceCloud {
 public:
  MemoryDataSource(std::shared_ptr<DataSourceAccount> account, const DataSourceSession& session)
      : DataSourceCloud(std::move(account), session) {}
};

// Objects by full URL; counts the transfers it serves.
class MemoryAccount : public DataSourceAccountCached {
 public:
  MemoryAccount(const std::u16string& service, const std::u16string& name)
      : DataSourceAccountCached(service, name) {}

  std::shared_ptr<DataSource> makeDataSource(std::shared_ptr<DataSourceAccount> self,
                                             const DataSourceSession& session) override {
    return std::make_shared<MemoryDataSource>(std::move(self), session);
  }
  DataSourceStatus downloadDataSource(DataSource& dataSource) override {
    auto* buffered = dynamic_cast<DataSourceBuffered*>(&dataSource);
    if (buffered == nullptr || dataSource.getMode() != DataSourceMode::Read) {
      return DataSourceStatus::Status_Error;
    }
    ++downloads;
    DataSourceURL url;
    dataSource.getURL(url);
    auto it = objects.find(url.getPath());
    if (it == objects.end()) return DataSourceStatus::Status_Error_Download;
    auto bytes = buffered->getBuffer()->getBuffer();
    bytes->insert(bytes->end(), it->second.begin(), it->second.end());
    return DataSourceStatus::Status_OK;
  }
  DataSourceStatus uploadDataSource(DataSource& dataSource) override {
    auto* buffered = dynamic_cast<DataSourceBuffered*>(&dataSource);
    if (buffered == nullptr) return DataSourceStatus::Status_Error;
    ++uploads;
    if (failUploads) return DataSourceStatus::Status_Error_Upload;
    DataSourceURL url;
    dataSource.getURL(url);
    auto bytes = buffered->getBuffer()->getBuffer();
    objects[url.getPath()] = std::string(bytes->begin(), bytes->end());
    bytes->clear();  // as a real upload leaves it
    buffered->markUploaded();
    return DataSourceStatus::Status_OK;
  }

  std::map<std::u16string, std::string> objects;
  int downloads = 0;
  int uploads = 0;
  bool failUploads = false;
};

class MemoryService : public DataSourceService {
 public:
  explicit MemoryService(const std::u16string& name) : DataSourceService(name) {}
  std::shared_ptr<DataSourceAccount> createAccount(const std::u16string& name,
                                                   const std::u16string&,
                                                   const std::u16string&) override {
    return add(name, std::make_shared<MemoryAccount>(m_serviceName, name));
  }
};

// The in-memory service, registered on first use.
inline std::shared_ptr<DataSourceService> MemoryServiceRegistered() {
  const std::u16string name = u"MemoryService";
  auto service = DataSourceManager::Get().getService(name);
  if (service == nullptr) {
    DataSourceManager::Get().addService(std::make_shared<MemoryService>(name));
    service = DataSourceManager::Get().getService(name);
  }
  return service;
}

// An in-memory account "acct" with caching on, whose copies go to the file account "cache-files"
// at 'D:/cache' on a drive of the test's own.
class CachedMemoryAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = DataSourceManager::Get()
                 .getService(u"DataSourceServiceFile")
                 ->getOrCreateAccount(u"cache-files", u"", u"");
    cache_->setPrefixPath(DataSourceURL(u"D:/cache"));
    cloud_ = std::dynamic_pointer_cast<MemoryAccount>(
        MemoryServiceRegistered()->getOrCreateAccount(u"acct", u"", u""));
    ASSERT_NE(cloud_, nullptr);
    cloud_->setCacheAccount(cache_);
    cloud_->setCachingEnabled(true);
  }

  DriveFolder drive_;
  std::shared_ptr<DataSourceAccount> cache_;
  std::shared_ptr<MemoryAccount> cloud_;
};

// Names that leave the account's root, each spelled as ".." and "." segments, escapes, a leading
// separator or a NUL. `target` is the file the name would reach outside the root.
inline std::vector<std::u16string> EscapingNames(const std::u16string& target) {
  return {
      u"../" + target,
      u"..\\" + target,
      u"/../" + target,
      u"\\..\\" + target,
      u"sub/../../" + target,
      u"%2e%2e/" + target,
      u"%2E%2e\\" + target,
      u".%2E/" + target,
      u"%2e%2e%2f" + target,
      u"./../" + target,
      u"/" + target,
      std::u16string(u"in.bin\0/../../", 14) + target,
      std::u16string(u"in.bin\0", 7),
  };
}

// Sets on the host file the record of a copy of `object` holding `content`, as the cache writer
// sets it (the file's own bytes may be others).
// Opens the existing host file `host` for `access`, a link at it not followed.
inline bool OpenHostFile(const std::filesystem::path& host, platform::FileAccess access,
                         std::unique_ptr<platform::File>* file) {
  return platform::Env::Default()
      ->OpenFileNoFollow(platform::FromHostPath(host.string()), access,
                         platform::FileDisposition::kOpenExisting, file)
      .ok();
}

inline void SetCopyRecord(const std::filesystem::path& host, const std::u16string& object,
                          const std::string& content) {
  std::unique_ptr<platform::File> file;
  ASSERT_TRUE(OpenHostFile(host, platform::FileAccess::kRead, &file)) << host;
  const std::string record =
      CacheCopy::record(reinterpret_cast<const uint8_t*>(content.data()), content.size(), object);
  ASSERT_TRUE(
      file->SetExtendedAttribute(CacheCopy::kAttributeName, record.data(), record.size()).ok());
}

// Writes a whole cache copy of `object` holding `content` at the host file.
inline void PlantCopy(const std::filesystem::path& host, const std::u16string& object,
                      const std::string& content) {
  ASSERT_TRUE(test_support::WriteFile(host, content));
  SetCopyRecord(host, object, content);
}

// A copy as the build before wrote it: the object's bytes, then its record (the name's UTF-16
// units, then little-endian their byte count (32 bits), the CRC-32 (32 bits) and the byte count
// (64 bits) of the object's bytes, then the mark "KvCopy01").
inline std::string TrailingRecordCopyOf(const std::u16string& object, const std::string& content) {
  std::string out = content;
  auto put = [&out](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  };
  for (char16_t unit : object) put(unit, 2);
  put(object.size() * 2, 4);
  put(crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(content.data()),
              content.size()),
      4);
  put(content.size(), 8);
  return out + "KvCopy01";
}

// The bytes of the host file when it is a whole cache copy of `object` (its record, read from
// the file, matches its bytes and the object), else "<none>".
inline std::string CopyContent(const DriveFolder& drive, const std::filesystem::path& relative,
                               const std::u16string& object) {
  const std::filesystem::path host = drive.host() / relative;
  std::error_code error;
  // Its own state: neither a link followed nor a FIFO opened.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(host, error))) {
    return "<none>";
  }
  // Nor a (sparse) file planted larger than any copy a test writes.
  if (std::filesystem::file_size(host, error) > (uint64_t{1} << 30)) return "<none>";
  std::unique_ptr<platform::File> file;
  std::string record;
  if (!platform::Env::Default()
           ->OpenFileNoFollow(platform::FromHostPath(host.string()), platform::FileAccess::kRead,
                              platform::FileDisposition::kOpenExisting, &file)
           .ok() ||
      !file->GetExtendedAttribute(CacheCopy::kAttributeName, &record).ok()) {
    return "<none>";
  }
  const std::string bytes = drive.ReadHost(relative);
  if (!CacheCopy::matches(record, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                          object)) {
    return "<none>";
  }
  return bytes;
}

// Waits (bounded) until the host file is a whole cache copy of `object` holding `expected`.
inline bool WaitForCopy(const DriveFolder& drive, const std::filesystem::path& relative,
                        const std::u16string& object, const std::string& expected) {
  for (int i = 0; i < 2000; ++i) {
    if (CopyContent(drive, relative, object) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}
