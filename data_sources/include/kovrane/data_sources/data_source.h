// The values every data source passes around (status, URL, session, byte windows, transfer
// records) and the two base classes of every data source.
//
// Wide text is UTF-16 (char16_t). Data sources and accounts are held in std::shared_ptr; the
// memory behind a DataSourceBufferRaw belongs to the caller and is never freed here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kovrane/base/mutex.h>
#include <kovrane/data_sources/export.h>

class DataSourceAccount;
class CURLHandle;

// The result of most operations: one 32-bit code, 1 (Status_OK) is success.
class STREVALO_EXPORT DataSourceStatus {
 public:
  enum Code : uint32_t {
    Status_OK = 1,
    Status_Error = 2,
    Status_Error_Account_Invalid = 4,
    Status_Error_File_Service_Create = 5,
    Status_Error_Create_Directory = 6,
    Status_Error_Open = 7,
    Status_Error_Not_Supported = 8,
    Status_Error_Write = 11,
    Status_Error_Read = 12,
    Status_Error_Service_Exists = 16,
    Status_Error_Upload = 19,
    Status_Error_Download = 20,
    Status_Error_No_Account = 21,
    Status_Error_No_Cache = 22,
    Status_Error_Create_File = 23,
    Status_Error_Cloud_Service_Create = 24,
  };

  constexpr DataSourceStatus(uint32_t code = Status_OK) : m_code(code) {}
  constexpr uint32_t getCode() const { return m_code; }
  constexpr bool isOK() const { return m_code == Status_OK; }
  friend constexpr bool operator==(DataSourceStatus a, DataSourceStatus b) {
    return a.m_code == b.m_code;
  }

 private:
  uint32_t m_code;
};

enum class DataSourceMode : int32_t { None = 0, Read = 1, Write = 2 };

// A path or URL (web URLs, blob names, local and cache paths) with the separator `append` uses.
class STREVALO_EXPORT DataSourceURL {
 public:
  DataSourceURL();
  DataSourceURL(const std::u16string& path);
  DataSourceURL(const char16_t* path);  // null: empty
  DataSourceURL(const DataSourceURL&) = default;
  DataSourceURL& operator=(const DataSourceURL& other);

  const std::u16string& getPath() const { return m_path; }
  void setPath(const std::u16string& path) { m_path = path; }

  // Adds other's path, with this URL's separator between them unless this path ends with the
  // separator or "\" or either path is empty. Always Status_OK.
  DataSourceStatus append(const DataSourceURL& other);
  // out := this with every "/" turned into ".". Always Status_OK.
  DataSourceStatus collapseDirectories(DataSourceURL& out) const;
  // out := the text before the level-th "/". Status_Error_Open for level 0 (out untouched) and
  // when there are fewer separators (out emptied).
  DataSourceStatus getDirectory(unsigned level, DataSourceURL& out) const;
  std::u16string getSeparator() const { return m_separator; }
  void setSeparator(const std::u16string& separator) { m_separator = separator; }

  // Replaces every occurrence of `pattern`, searching on after the inserted text; the count.
  size_t replaceAll(const std::u16string& pattern, const std::u16string& replacement);
  // The path with "\" separators when it is a drive-letter path ("C:...") or a rooted POSIX
  // path ("/srv/data/...", which becomes "\srv\data\..."), else Status_Error_Create_Directory
  // with `out` untouched.
  DataSourceStatus toFilePath(std::u16string& out) const;
  // "\" becomes "/", then each ".." segment removes the segment before it, except the first
  // segment (a scheme or a relative root) and another ".."; an unresolved ".." stays and the
  // rest is resolved. Always Status_OK.
  DataSourceStatus normalize();

 private:
  std::u16string m_path;
  std::u16string m_separator;
};

// The client's context of a data source; sessions compare by key alone.
class STREVALO_EXPORT DataSourceSession {
 public:
  using KeyRemapFunction = std::function<std::string()>;

  DataSourceSession() = default;
  DataSourceSession(const std::u16string& key) : m_key(key) {}
  DataSourceSession(const DataSourceSession&) = default;
  DataSourceSession& operator=(const DataSourceSession& other) = default;
  DataSourceSession& operator=(const std::u16string& key);
  DataSourceSession& operator=(const char16_t* key);  // null leaves the key
  bool operator==(const DataSourceSession& other) const { return m_key == other.m_key; }

  const std::u16string& getSessionKey() const { return m_key; }
  void setSessionKey(const std::u16string& key) { m_key = key; }
  const KeyRemapFunction& getKeyRemapFunction() const { return m_keyRemap; }
  void setKeyRemapFunction(const KeyRemapFunction& function) { m_keyRemap = function; }

 private:
  std::u16string m_key;
  KeyRemapFunction m_keyRemap;
};

// A window on caller-owned memory: `size` bytes used of `capacity`. Size never exceeds capacity.
class STREVALO_EXPORT DataSourceBufferRaw {
 public:
  DataSourceBufferRaw() = default;
  DataSourceBufferRaw(uint8_t* memory, uint64_t capacity)
      : m_buffer(memory), m_capacity(capacity) {}

  // Forgets the memory (nothing is freed).
  void Clear();
  // Adds the bytes at memory + size; false (nothing copied) when they do not fit.
  bool Concatenate(const DataSourceBufferRaw& other);
  bool Concatenate(const uint8_t* bytes, uint64_t count);

  uint8_t* GetBuffer() { return m_buffer; }
  const uint8_t* GetBuffer() const { return m_buffer; }
  uint64_t GetSize() const { return m_size; }
  uint64_t GetCapacity() const { return m_capacity; }
  void SetBuffer(uint8_t* memory) { m_buffer = memory; }
  void SetSize(uint64_t size) { m_size = size; }
  void SetCapacity(uint64_t capacity) { m_capacity = capacity; }

 private:
  uint8_t* m_buffer = nullptr;
  uint64_t m_size = 0;
  uint64_t m_capacity = 0;
};

// One byte range to read into `target`, filled from its current size on.
struct STREVALO_EXPORT DataSourceRange {
  DataSourceRange() = default;
  DataSourceRange(uint64_t offset_, uint64_t length_, const DataSourceBufferRaw& target_)
      : offset(offset_), length(length_), target(target_) {}

  uint64_t offset = 0;
  uint64_t length = 0;
  DataSourceBufferRaw target;
};

// Empty base of data sources and accounts.
class STREVALO_EXPORT DataSourceTypes {};

// Where an object lives.
class STREVALO_EXPORT DataSourceLocator {
 public:
  DataSourceLocator() = default;
  DataSourceLocator(const DataSourceLocator&) = default;
  DataSourceLocator& operator=(const DataSourceLocator&) = default;
  virtual ~DataSourceLocator() = default;

  // The full URL: the session key (the container) for an Azure account, else the prefix path,
  // then the object URL appended.
  void getURL(DataSourceURL& out) const;

  const std::u16string& getName() const { return m_name; }
  void setName(const std::u16string& name) { m_name = name; }
  const std::shared_ptr<DataSourceAccount>& getAccount() const { return m_account; }
  void setAccount(const std::shared_ptr<DataSourceAccount>& account) { m_account = account; }
  const DataSourceSession& getSession() const { return m_session; }
  void setSession(const DataSourceSession& session) { m_session = session; }
  const DataSourceURL& getPrefixPath() const { return m_prefixPath; }
  void setPrefixPath(const DataSourceURL& prefix) { m_prefixPath = prefix; }
  const DataSourceURL& getObjectURL() const { return m_objectURL; }
  void setObjectURL(const DataSourceURL& url) { m_objectURL = url; }
  DataSourceMode getMode() const { return m_mode; }
  void setMode(DataSourceMode mode) { m_mode = mode; }

 protected:
  std::u16string m_name;
  std::shared_ptr<DataSourceAccount> m_account;
  DataSourceSession m_session;
  DataSourceURL m_prefixPath;
  DataSourceURL m_objectURL;
  DataSourceMode m_mode = DataSourceMode::None;
};

// One transfer: a locator and the bytes, shared with whoever else holds the vector.
class STREVALO_EXPORT DataSourceBuffer {
 public:
  using Bytes = std::vector<uint8_t>;

  DataSourceBuffer();
  ~DataSourceBuffer();

  std::shared_ptr<Bytes> getBuffer() { return m_bytes; }
  void setBuffer(std::shared_ptr<Bytes> bytes) { m_bytes = std::move(bytes); }
  DataSourceLocator& getLocator() { return m_locator; }
  void setLocator(const DataSourceLocator& locator) { m_locator = locator; }

 private:
  DataSourceLocator m_locator;
  std::shared_ptr<Bytes> m_bytes;
};

// A data source of one object at a time. Made only by accounts and registered by the manager.
class STREVALO_EXPORT DataSource : public DataSourceLocator, public DataSourceTypes {
 public:
  ~DataSource() override;

  // Stores the object URL and the mode.
  virtual DataSourceStatus open(const DataSourceURL& url, DataSourceMode mode);
  virtual DataSourceStatus close() = 0;
  // Closes (the result is ignored); true. The registry calls it when it drops the data source.
  virtual bool destroy();
  virtual DataSourceStatus read(std::shared_ptr<DataSourceBuffer> buffer) = 0;
  virtual DataSourceStatus write(std::shared_ptr<DataSourceBuffer> buffer) = 0;
  virtual DataSourceStatus readRange(DataSourceRange& range);
  virtual DataSourceStatus readRanges(std::vector<DataSourceRange>& ranges);
  // True when the last read was served from the local cache.
  virtual bool isFromCache();
  virtual void setCacheEnabled(bool enabled);
  virtual bool getCacheEnabled();
  virtual void setWriteToCache();
  virtual std::shared_ptr<DataSource> getCacheDataSource();
  virtual uint64_t getSize();

 protected:
  DataSource(std::shared_ptr<DataSourceAccount> account, const DataSourceSession& session);

  bool m_fromCache = false;
};

// A data source that hands whole objects to its account: reads download the object into the
// caller's vector, writes collect bytes that one upload sends at close.
class STREVALO_EXPORT DataSourceBuffered : public DataSource {
 public:
  std::shared_ptr<DataSourceBuffer> getBuffer() { return m_buffer; }

  DataSourceStatus open(const DataSourceURL& url, DataSourceMode mode) override
      KV_REQUIRES(m_stateMutex);
  // Write mode: uploads what was written unless that was uploaded already, and returns the
  // upload's status. Status_Error without an account.
  DataSourceStatus close() override KV_REQUIRES(m_stateMutex);
  // Downloads into the given buffer's bytes; Status_Error without an account or a buffer, and
  // when not opened for reading (the bytes written so far stay for the upload).
  DataSourceStatus read(std::shared_ptr<DataSourceBuffer> buffer) override;
  // Appends the given bytes for the upload at close; Status_Error without a buffer, when opened
  // for reading (nothing is sent then, and the own vector holds the last read's bytes), and after
  // a refused open (the bytes have no object to go to).
  DataSourceStatus write(std::shared_ptr<DataSourceBuffer> buffer) override
      KV_REQUIRES(m_stateMutex);

  // Stops a download running on another thread (it fails with Status_Error_Download), then
  // closes. The next open clears the stop.
  bool destroy() override;

  // Accounts call it after a successful upload of this data source, so close sends no second one.
  // Uploads run in close, with the state mutex held by the caller of close.
  void markUploaded() KV_NO_THREAD_SAFETY_ANALYSIS { m_uploadPending = false; }
  bool isUploadPending() const KV_NO_THREAD_SAFETY_ANALYSIS { return m_uploadPending; }
  // Set by destroy until the next open; downloads of this data source stop when it is set.
  std::shared_ptr<const std::atomic<bool>> stopFlag() const { return m_stop; }
  bool stopRequested() const { return m_stop->load(); }

 protected:
  DataSourceBuffered(std::shared_ptr<DataSourceAccount> account, const DataSourceSession& session);

  // The own buffer takes the vector a read filled (shared with its caller from now on).
  void shareReadVector(std::shared_ptr<DataSourceBuffer::Bytes> bytes) KV_REQUIRES(m_stateMutex);
  // After a refused open: no object URL, mode None, bytes written for an earlier object that
  // were not sent are dropped, and writes are refused until the next open.
  void openOnNothing() KV_REQUIRES(m_stateMutex);

  // Guards what a close or destroy on another thread reads or changes (the own buffer and the
  // flags here, the flags of a caching data source, and the mode), never across a transfer, a
  // copy's read or a call into the registry, so a destroy never waits for those. open, close and
  // write of this class run with it held; read takes it itself, not across the download.
  KvPlainMutex m_stateMutex;
  // Set once by the constructor; the buffer it points to changes with the mutex held.
  const std::shared_ptr<DataSourceBuffer> m_buffer;
  bool m_uploadPending KV_GUARDED_BY(m_stateMutex) = false;
  // The own vector is a reader's: an open for writing collects into a new one.
  bool m_readVectorShared KV_GUARDED_BY(m_stateMutex) = false;
  const std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
  // The last open was refused (openOnNothing).
  bool m_openRefused KV_GUARDED_BY(m_stateMutex) = false;
};
