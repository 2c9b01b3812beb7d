// Local files: the accounts of the service "DataSourceServiceFile" and their data sources, which
// read and write whole files. Objects are addressed by the account's prefix path joined with the
// object URL, which must make a drive-letter path ("C:/store/a.bin").
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/kv_file.h"
#include "data_sources/data_source.h"
#include "data_sources/data_source_account.h"
#include "data_sources/export.h"

class STREVALO_EXPORT DataSourceAccountFile : public DataSourceAccount {
 public:
  DataSourceAccountFile(const std::u16string& serviceName, const std::u16string& accountName,
                        const std::u16string& identifier, const std::u16string& key);

  std::shared_ptr<DataSource> makeDataSource(std::shared_ptr<DataSourceAccount> self,
                                             const DataSourceSession& session) override;
  // Drops the reference it was given: Status_OK, Status_Error for an empty pointer.
  DataSourceStatus destroyDataSource(std::shared_ptr<DataSource> dataSource) override;
};

class STREVALO_EXPORT DataSourceFile : public DataSource {
 public:
  DataSourceFile(std::shared_ptr<DataSourceAccount> account, const DataSourceSession& session);
  ~DataSourceFile() override;

  // Read mode opens the existing file; write mode makes the missing folders and replaces the
  // file's content. A file open already stays the open one until close. A name that could leave
  // the account's root (object_names.h) is refused with Status_Error_Open, and the data source
  // is then open on nothing: no object URL, mode None, no file.
  DataSourceStatus open(const DataSourceURL& url, DataSourceMode mode) override;
  DataSourceStatus close() override;
  // Appends the whole file to the buffer's bytes.
  DataSourceStatus read(std::shared_ptr<DataSourceBuffer> buffer) override;
  // Writes the buffer's bytes at the end of what this open wrote so far.
  DataSourceStatus write(std::shared_ptr<DataSourceBuffer> buffer) override;

  // Replaces `value` by the extended attribute `name` of the file opened for reading
  // (KvFile::GetExtendedAttribute): Status_OK, else Status_Error_Read with *cause (may be null)
  // telling why.
  DataSourceStatus getExtendedAttribute(const char* name, std::string& value,
                                        platform::ErrorCause* cause);
  // The version of the file opened for reading (KvFile::GetVersion): Status_OK, else
  // Status_Error_Read.
  DataSourceStatus getVersion(platform::FileVersion& version);

  // Files of a folder that others may write (the cache's copies): read mode then opens no link
  // and waits on no FIFO, and the name must lead to a regular file.
  void setFolderOthersMayWrite(bool othersMayWrite) { m_othersMayWrite = othersMayWrite; }

 private:
  // One call on the file at a time: a cache companion may be closed (destroyed) on one thread
  // while another reads through it; that read then ends, and a read after the close fails.
  std::mutex m_mutex;
  KvFile m_file;
  bool m_othersMayWrite = false;
};
