// Local files: the accounts of the service "DataSourceServiceFile" and their data sources, which
// read and write whole files and read byte ranges of them. Objects are addressed by the account's
// prefix path joined with the object URL, which must make a local path: a drive-letter path
// ("C:/store/a.bin") or a rooted POSIX path ("/srv/store/a.bin"), which name the same host files.
// A "file:" URL is no local path here; a web account reads those.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <kovrane/base/kv_file.h>
#include <kovrane/base/mutex.h>
#include <kovrane/data_sources/data_source.h>
#include <kovrane/data_sources/data_source_account.h>
#include <kovrane/data_sources/export.h>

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
  // The bytes of the range, from the file opened for reading, into the range's window from its
  // size on: those from the offset up to the range's length or the end of the file, whichever
  // comes first, as a web server answers a range. Status_Error_Read, with the window as it was,
  // when no file is open for reading, the length is 0, the offset lies at or past the end of the
  // file, the bytes do not fit the window, or reading fails.
  DataSourceStatus readRange(DataSourceRange& range) override;
  // Each range as readRange does; on any failure Status_Error_Read and every window as it was.
  DataSourceStatus readRanges(std::vector<DataSourceRange>& ranges) override;
  // The size in bytes of the file open in the data source or, when none is, of the file that its
  // URL names; all bits set when that cannot be known (no such file, a folder, no local path),
  // as web accounts answer an unknown size; 0 without an account.
  uint64_t getSize() override;

  // Replaces `value` by the extended attribute `name` of the file opened for reading
  // (KvFile::GetExtendedAttribute): Status_OK, else Status_Error_Read with *cause (may be null)
  // telling why.
  DataSourceStatus getExtendedAttribute(const char* name, std::string& value,
                                        platform::ErrorCause* cause);
  // The version of the file opened for reading (KvFile::GetVersion): Status_OK, else
  // Status_Error_Read.
  DataSourceStatus getVersion(platform::FileVersion& version);

  // Internal, from here to the private part: the local cache's use of its copies (and, for the
  // library's tests, heldFileCount). Hosts do not call these.
  //
  // Files of a folder that others may write (the cache's copies): read mode then opens no link
  // and waits on no FIFO, and the name must lead to a regular file. Such a file that was kept
  // open (holdAfterClose) is taken again by a read-mode open of its name while one look at the
  // name shows that it still leads to that very file; at most kHeldFiles files of the process
  // are kept open so, the longest unused closed first.
  void setFolderOthersMayWrite(bool othersMayWrite) {
    KvPlainLock guard(m_mutex);
    m_othersMayWrite = othersMayWrite;
  }
  static constexpr size_t kHeldFiles = 16;
  // Keeps the file open for reading after close, with `version` and `record` as what it was
  // found to be: the next open that takes it again tells them (openHeldAndRead).
  void holdAfterClose(const platform::FileVersion& version, const std::string& record);
  // A read-mode open of `url` on the file held for its name, when `trusted` accepts the version
  // and record it was held with: appends the bytes of that version (the whole file from its
  // start), and only while one look at the name after the read shows that it still leads to that
  // very file, still at that version. True with the data source open on the file and `version`
  // and `record` what it was held as; false with the bytes as they were and no file open, for an
  // open to follow.
  bool openHeldAndRead(const DataSourceURL& url, DataSourceBuffer::Bytes& bytes,
                       bool (*trusted)(const platform::FileVersion&, std::string_view),
                       platform::FileVersion& version, std::string& record);
  // Internal, for tests: the files of the process kept open now.
  static size_t heldFileCount();

 private:
  // One call on the file at a time: a cache companion may be closed (destroyed) on one thread
  // while another reads through it; that read then ends, and a read after the close fails.
  KvPlainMutex m_mutex;
  KvFile m_file KV_GUARDED_BY(m_mutex);
  bool m_othersMayWrite KV_GUARDED_BY(m_mutex) = false;
  // A file of a folder that others may write, open for reading (instead of m_file): one that
  // may be kept open after close, shared with other data sources that take it again.
  struct HeldFile;
  std::unique_ptr<HeldFile> m_held KV_GUARDED_BY(m_mutex);
  void releaseHeld() KV_REQUIRES(m_mutex);
  // The first steps of open: the URL and mode taken (or the name refused), then the file's
  // path; a URL that makes no local path is logged when `logRefusal`.
  DataSourceStatus openPath(const DataSourceURL& url, DataSourceMode mode, std::u16string& path,
                            bool logRefusal) KV_REQUIRES(m_mutex);
  // Reads `count` bytes at `offset` of the file open for reading into `out`: *got of them, fewer
  // only at its end. False when none is open for reading or the read fails.
  bool readOpenFileAt(uint64_t offset, uint8_t* out, size_t count, size_t* got)
      KV_REQUIRES(m_mutex);
  // The size of the file open for reading; false when none is.
  bool openFileSize(uint64_t& size) KV_REQUIRES(m_mutex);
  DataSourceStatus readRangeLocked(DataSourceRange& range) KV_REQUIRES(m_mutex);
};
