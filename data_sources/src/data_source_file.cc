/*
 * Reads and writes local files for file accounts, turning an object's URL into a path and refusing
 * one that leaves the account's root. A data source has its file either in m_file or, for reads in
 * folders that others may write, in m_held. The latter can outlive close: holdAfterClose marks it,
 * releaseHeld puts it with its version and record into a process-wide list, and a later open or
 * openHeldAndRead uses it without opening it again. That list has its own lock, which is taken
 * while m_mutex is held, not the other way round.
 */
#include <kovrane/data_sources/data_source_file.h>

#include <algorithm>
#include <new>
#include <vector>

#include <kovrane/base/file_name.h>
#include <kovrane/base/types.h>
#include <kovrane/data_sources/object_names.h>
#include <kovrane/logging/logger.h>
#include <kovrane/platform/env.h>

namespace {

constexpr KovraneStatus kOk = KovraneStatus::SUCCESS;
// Local file accounts log only a path they refuse.
constexpr char kFileLogNamespace[] = "Zumbrel::StrevaloAccountFile";

// The files of folders that others may write kept open after their data sources closed them,
// by path, the most recently held last.
class HeldFiles {
 public:
  // Version and record are those passed to holdAfterClose, not a fresh look at the file, so a
  // reader has to compare them with the file as it is now.
  struct Entry {
    std::u16string path;
    std::shared_ptr<platform::File> file;
    platform::FileVersion version;
    std::string record;
  };

  // The file held for `path` while the name still leads to it; false (and the file no longer
  // held) otherwise.
  bool take(const std::u16string& path, Entry& out) {
    {
      KvPlainLock guard(m_mutex);
      auto it = find(path);
      if (it == m_entries.end()) return false;
      out = *it;
    }
    // The name is looked at without the lock, so other paths need not wait for the file system.
    // `out` shares ownership, which keeps the file open even if another thread evicts the entry
    // meanwhile.
    bool at = false;
    if (out.file->IsAt(path, &at).ok() && at) return true;
    // Another thread may have held a newer file for this path since the lock was released; drop
    // compares the file and leaves that one in place.
    drop(path, out.file);
    out = Entry();
    return false;
  }

  // The file held for `path`, its name not looked at; false when none is.
  bool peek(const std::u16string& path, Entry& out) {
    // The caller has to check the name itself. openHeldAndRead does so after its read, where one
    // look covers both the name and the version.
    KvPlainLock guard(m_mutex);
    auto it = find(path);
    if (it == m_entries.end()) return false;
    out = *it;
    return true;
  }

  void hold(Entry entry) {
    std::shared_ptr<platform::File> closed;  // closed after the lock
    KvPlainLock guard(m_mutex);
    // A path has at most one entry. Holding it again replaces the old entry and moves it to the
    // end, evicting nobody; only a new path in a full list pushes out the front, which was held
    // longest ago.
    auto it = find(entry.path);
    if (it != m_entries.end()) {
      closed = std::move(it->file);
      m_entries.erase(it);
    } else if (m_entries.size() >= DataSourceFile::kHeldFiles) {
      closed = std::move(m_entries.front().file);
      m_entries.erase(m_entries.begin());
    }
    m_entries.push_back(std::move(entry));
  }

  // No longer holds `file` for `path`.
  void drop(const std::u16string& path, const std::shared_ptr<platform::File>& file) {
    // Declared before the guard so that it is destroyed after it: if this is the last reference,
    // the file closes outside the lock.
    std::shared_ptr<platform::File> closed;
    KvPlainLock guard(m_mutex);
    auto it = find(path);
    if (it != m_entries.end() && it->file == file) {
      closed = std::move(it->file);
      m_entries.erase(it);
    }
  }

  size_t count() {
    KvPlainLock guard(m_mutex);
    return m_entries.size();
  }

 private:
  // The iterator is good only while the lock is held and the vector is unchanged.
  std::vector<Entry>::iterator find(const std::u16string& path) KV_REQUIRES(m_mutex) {
    return std::find_if(m_entries.begin(), m_entries.end(),
                        [&](const Entry& entry) { return entry.path == path; });
  }

  KvPlainMutex m_mutex;
  std::vector<Entry> m_entries KV_GUARDED_BY(m_mutex);
};

// Appends the first `size` bytes of `file`: false (the bytes as they were) when it holds fewer or
// they could not be read or kept.
bool appendFileStart(platform::File& file, DataSourceBuffer::Bytes& bytes, uint64_t size) {
  // Keeps the sum below from overflowing and the cast to size_t from cutting the size short;
  // resize would otherwise throw length_error, which is not caught here.
  if (size > bytes.max_size() - bytes.size()) return false;
  const size_t before = bytes.size();
  try {
    bytes.resize(before + static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t got = 0;
  // With 10 bytes present and `size` 5, the file's start goes to positions 10 to 14; if only 3
  // arrive, the vector shrinks back to 10.
  if (!file.ReadAt(0, bytes.data() + before, static_cast<size_t>(size), &got).ok() || got != size) {
    bytes.resize(before);
    return false;
  }
  return true;
}

HeldFiles& heldFiles() {
  static HeldFiles* files = new HeldFiles;  // used by data sources until the process ends
  return *files;
}

}  // namespace

// The open file of one data source, between open and close. It is shared with the list when it
// came from there, so resetting it does not necessarily close the file.
struct DataSourceFile::HeldFile {
  std::shared_ptr<platform::File> file;
  std::u16string path;
  bool again = false;  // taken again from the files held
  platform::FileVersion version;
  std::string record;
  bool holdAfterClose = false;
};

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

DataSourceFile::~DataSourceFile() {
  KvPlainLock guard(m_mutex);
  m_file.Close();
  releaseHeld();
}

DataSourceStatus DataSourceFile::openPath(const DataSourceURL& url, DataSourceMode mode,
                                          std::u16string& path, bool logRefusal) {
  // Tested on the object's own URL, before the account's part is joined to it. The data source is
  // then put on an empty URL, so it no longer names the object opened before.
  if (leavesAccountRoot(url.getPath())) {
    DataSource::open(DataSourceURL(), DataSourceMode::None);
    m_file.Close();
    return DataSourceStatus::Status_Error_Open;
  }
  DataSource::open(url, mode);
  if (m_account == nullptr) return DataSourceStatus::Status_Error_Open;
  DataSourceURL full;
  getURL(full);
  const DataSourceStatus converted = full.toFilePath(path);
  // openHeldAndRead passes false: its caller falls back to open, which logs the same refusal, so
  // it appears once.
  if (!converted.isOK() && logRefusal) {
    NativeLogging::LoggingManager::GetLogger(kFileLogNamespace)
        ->ErrorPrintf(
            u"'%ls' is no local path: a file account takes a drive-letter path "
            u"(\"C:\\data\") or a rooted POSIX path (\"/data\")",
            full.getPath().c_str());
  }
  return converted;
}

DataSourceStatus DataSourceFile::open(const DataSourceURL& url, DataSourceMode mode) {
  KvPlainLock guard(m_mutex);
  std::u16string path;
  const DataSourceStatus opened = openPath(url, mode, path, true);
  if (!opened.isOK()) return opened;

  if (m_file.IsOpen() || m_held != nullptr) return DataSourceStatus::Status_OK;
  if (mode == DataSourceMode::Read && m_othersMayWrite) {
    auto held = std::make_unique<HeldFile>();
    HeldFiles::Entry entry;
    // The entry stays in the list while this data source uses the file; releaseHeld decides
    // whether it is renewed or dropped.
    held->again = heldFiles().take(path, entry);
    if (held->again) {
      held->file = std::move(entry.file);
      held->version = entry.version;
      held->record = std::move(entry.record);
    } else {
      std::unique_ptr<platform::File> opened;
      if (!platform::Env::Current()
               ->OpenFileNoFollow(path, platform::FileAccess::kRead,
                                  platform::FileDisposition::kOpenExisting, &opened)
               .ok()) {
        return DataSourceStatus::Status_Error_Open;
      }
      // Version and record stay blank: a newly opened file enters the list only after
      // holdAfterClose has filled them in.
      held->file = std::move(opened);
    }
    held->path = path;
    m_held = std::move(held);
    return DataSourceStatus::Status_OK;
  }
  if (mode == DataSourceMode::Write) {
    const WString folder = KvFileName::GetDirectoryName(path.c_str());
    // The folder is created only when it is missing, and a path without a folder part skips this
    // step.
    if (!folder.empty() && !KvFileName::DoesPathExist(folder.c_str()) &&
        KvFileName::CreateNewDirectory(folder.c_str()) != KvFileNameStatus::Ok) {
      return DataSourceStatus::Status_Error_Create_Directory;
    }
    // Opening for writing replaces the old content.
    if (m_file.Create(path.c_str(), true) != kOk) return DataSourceStatus::Status_Error_Create_File;
    return DataSourceStatus::Status_OK;
  }
  if (m_file.Open(path.c_str(), KvFile::AccessRead) != kOk) {
    return DataSourceStatus::Status_Error_Open;
  }
  return DataSourceStatus::Status_OK;
}

DataSourceStatus DataSourceFile::close() {
  KvPlainLock guard(m_mutex);
  m_file.Close();
  releaseHeld();
  return DataSourceStatus::Status_OK;
}

void DataSourceFile::releaseHeld() {
  if (m_held == nullptr) return;
  // Three outcomes: a marked file is listed with its latest version and record, an unmarked one
  // that came from the list is taken off it, and a newly opened one simply closes.
  if (m_held->holdAfterClose) {
    heldFiles().hold({m_held->path, m_held->file, m_held->version, m_held->record});
  } else if (m_held->again) {
    heldFiles().drop(m_held->path, m_held->file);  // what it was held as is no longer known
  }
  m_held.reset();
}

bool DataSourceFile::openHeldAndRead(const DataSourceURL& url, DataSourceBuffer::Bytes& bytes,
                                     bool (*trusted)(const platform::FileVersion&,
                                                     std::string_view),
                                     platform::FileVersion& version, std::string& record) {
  KvPlainLock guard(m_mutex);
  // Works only from a closed state, so m_file and m_held are not both in use. False tells the
  // caller to go through open instead.
  if (!m_othersMayWrite || m_file.IsOpen() || m_held != nullptr) return false;
  HeldFiles::Entry entry;
  std::u16string path;
  // The trust test runs on the stored version and record before any byte is read, so an entry it
  // rejects costs no file access.
  if (!openPath(url, DataSourceMode::Read, path, false).isOK() || !heldFiles().peek(path, entry) ||
      !trusted(entry.version, entry.record)) {
    return false;
  }
  // The look at the name comes after the read: the name still leads to the file, which is still
  // at the version it was held with, so the bytes read are that version's.
  const size_t before = bytes.size();
  // Reads exactly as many bytes as the held version had. A file that has grown since is not
  // noticed here but by the version comparison below.
  const bool read = appendFileStart(*entry.file, bytes, entry.version.size);
  platform::FileVersion now;
  bool at = false;
  const bool looked = read && entry.file->VersionAt(path, &now, &at).ok();
  if (!looked || !at || now != entry.version) {
    // A failed read has already restored the size itself; only a completed one has bytes to take
    // back.
    if (read) bytes.resize(before);
    // Dropped only when the name leads elsewhere or could not be looked at. If just the version
    // changed, the file is still the right one, and open may take it and read its new state.
    if (read && !(looked && at)) heldFiles().drop(path, entry.file);
    return false;
  }
  auto held = std::make_unique<HeldFile>();
  held->file = std::move(entry.file);
  held->path = std::move(path);
  // holdAfterClose is still false, so close takes the file off the list unless the caller confirms
  // the bytes by calling holdAfterClose first.
  held->again = true;
  held->version = entry.version;
  held->record = entry.record;
  version = entry.version;
  record = std::move(entry.record);
  m_held = std::move(held);
  return true;
}

void DataSourceFile::holdAfterClose(const platform::FileVersion& version,
                                    const std::string& record) {
  KvPlainLock guard(m_mutex);
  // Does nothing for a file in m_file: only files opened in folders that others may write are
  // kept.
  if (m_held == nullptr) return;
  m_held->version = version;
  m_held->record = record;
  m_held->holdAfterClose = true;
}

size_t DataSourceFile::heldFileCount() { return heldFiles().count(); }

DataSourceStatus DataSourceFile::read(std::shared_ptr<DataSourceBuffer> buffer) {
  KvPlainLock guard(m_mutex);
  auto bytes = buffer != nullptr ? buffer->getBuffer() : nullptr;
  if (bytes == nullptr) return DataSourceStatus::Status_Error;
  // Picks whichever of the two places has the open file, so both branches below read from the same
  // source.
  auto readWhole = [this](std::vector<uint8_t>& out) KV_REQUIRES(m_mutex) {
    return m_held != nullptr ? KvFile::ReadEntireFile(*m_held->file, out)
                             : m_file.ReadEntireFile(out);
  };
  if (bytes->empty()) {
    // Straight into the caller's vector: no second copy of a large file.
    if (readWhole(*bytes) != kOk) return DataSourceStatus::Status_Error_Read;
    return DataSourceStatus::Status_OK;
  }
  // The buffer already has bytes to keep, so the file is read apart and appended: 4 bytes present
  // and a file of 10 give 14.
  std::vector<uint8_t> content;
  if (readWhole(content) != kOk) return DataSourceStatus::Status_Error_Read;
  try {
    // Getting the memory first means the insert below need not reallocate, so running out of it is
    // met before the buffer changes.
    bytes->reserve(bytes->size() + content.size());
  } catch (const std::bad_alloc&) {
    return DataSourceStatus::Status_Error_Read;  // the caller's bytes stay as they were
  }
  bytes->insert(bytes->end(), content.begin(), content.end());
  return DataSourceStatus::Status_OK;
}

DataSourceStatus DataSourceFile::getExtendedAttribute(const char* name, std::string& value,
                                                      platform::ErrorCause* cause) {
  KvPlainLock guard(m_mutex);
  if (m_held != nullptr) {
    // Cleared first so that an earlier value is not left behind when the attribute cannot be read.
    value.clear();
    const platform::Status status = m_held->file->GetExtendedAttribute(name, &value);
    // Filled in on success too, so the caller must look at the returned status as well.
    if (cause != nullptr) *cause = status.cause();
    return status.ok() ? DataSourceStatus::Status_OK : DataSourceStatus::Status_Error_Read;
  }
  if (m_file.GetExtendedAttribute(name, value, cause) != kOk) {
    return DataSourceStatus::Status_Error_Read;
  }
  return DataSourceStatus::Status_OK;
}

DataSourceStatus DataSourceFile::getVersion(platform::FileVersion& version) {
  KvPlainLock guard(m_mutex);
  if (m_held != nullptr) {
    return m_held->file->GetVersion(&version).ok() ? DataSourceStatus::Status_OK
                                                   : DataSourceStatus::Status_Error_Read;
  }
  if (m_file.GetVersion(version) != kOk) return DataSourceStatus::Status_Error_Read;
  return DataSourceStatus::Status_OK;
}

DataSourceStatus DataSourceFile::write(std::shared_ptr<DataSourceBuffer> buffer) {
  KvPlainLock guard(m_mutex);
  auto bytes = buffer != nullptr ? buffer->getBuffer() : nullptr;
  if (bytes == nullptr) return DataSourceStatus::Status_Error;
  // Goes to m_file only: m_held is filled for reading and never written to.
  if (m_file.Write(bytes->data(), bytes->size()) != kOk)
    return DataSourceStatus::Status_Error_Write;
  return DataSourceStatus::Status_OK;
}

bool DataSourceFile::readOpenFileAt(uint64_t offset, uint8_t* out, size_t count, size_t* got) {
  // Takes no lock; readRangeLocked runs with m_mutex held by its caller. A file opened for writing
  // serves no ranges.
  if (m_mode != DataSourceMode::Read) return false;
  if (m_held != nullptr) return m_held->file->ReadAt(offset, out, count, got).ok();
  return m_file.IsOpen() && m_file.ReadAt(offset, out, count, got) == kOk;
}

bool DataSourceFile::openFileSize(uint64_t& size) {
  if (m_mode != DataSourceMode::Read) return false;
  if (m_held != nullptr) return m_held->file->GetSize(&size).ok();
  return m_file.IsOpen() && m_file.GetSize(&size) == kOk;
}

DataSourceStatus DataSourceFile::readRangeLocked(DataSourceRange& range) {
  DataSourceBufferRaw& window = range.target;
  uint64_t size = 0;
  // The offset and window checks also protect the unsigned subtractions below, which would wrap to
  // huge values if offset exceeded size or the window's size its capacity.
  if (range.length == 0 || !openFileSize(size) || range.offset >= size ||
      window.GetSize() > window.GetCapacity()) {
    return DataSourceStatus::Status_Error_Read;
  }
  // A range past the end is shortened: in a file of 100 bytes, offset 90 and length 20 give 10.
  const uint64_t wanted = std::min(range.length, size - range.offset);
  // The shortened range must fit whole. With 4 bytes in a window of 12, those 10 are refused as
  // only 8 are free; in a window of 16 they go in at position 4 and its size becomes 14.
  if (wanted > window.GetCapacity() - window.GetSize() || window.GetBuffer() == nullptr) {
    return DataSourceStatus::Status_Error_Read;
  }
  size_t got = 0;
  if (!readOpenFileAt(range.offset, window.GetBuffer() + window.GetSize(),
                      static_cast<size_t>(wanted), &got)) {
    return DataSourceStatus::Status_Error_Read;
  }
  // A file cut short since it was sized gives what it still holds; one cut before the offset
  // gives nothing, which is no range.
  if (got == 0) return DataSourceStatus::Status_Error_Read;
  window.SetSize(window.GetSize() + got);
  return DataSourceStatus::Status_OK;
}

DataSourceStatus DataSourceFile::readRange(DataSourceRange& range) {
  KvPlainLock guard(m_mutex);
  return readRangeLocked(range);
}

DataSourceStatus DataSourceFile::readRanges(std::vector<DataSourceRange>& ranges) {
  // Held across all ranges, so a close on another thread cannot come between two of them.
  KvPlainLock guard(m_mutex);
  std::vector<uint64_t> before;
  before.reserve(ranges.size());
  // Windows may already contain data, so each one's size is noted for the way back; resetting to
  // zero would lose it.
  for (const DataSourceRange& range : ranges) before.push_back(range.target.GetSize());
  for (DataSourceRange& range : ranges) {
    // All or nothing: one failed range sets every window back to its old size, while an empty list
    // succeeds.
    if (readRangeLocked(range).isOK()) continue;
    // What came before the failure is not reported as data either.
    for (size_t i = 0; i < ranges.size(); ++i) ranges[i].target.SetSize(before[i]);
    return DataSourceStatus::Status_Error_Read;
  }
  return DataSourceStatus::Status_OK;
}

uint64_t DataSourceFile::getSize() {
  // The largest uint64_t marks a size that could not be found, so callers must test for it before
  // allocating or adding. A missing account gives 0 instead.
  constexpr uint64_t kUnknown = ~uint64_t{0};
  KvPlainLock guard(m_mutex);
  if (m_account == nullptr) return 0;
  uint64_t size = 0;
  // The open file is asked first, since its name may lead to another file by now. When it is
  // closed or open for writing, the path is looked up.
  if (openFileSize(size)) return size;
  DataSourceURL full;
  getURL(full);
  std::u16string path;
  platform::FileAttributes attributes;
  // A folder counts as unknown, as does a path that cannot be converted or looked up.
  if (!full.toFilePath(path).isOK() ||
      !platform::Env::Current()->GetAttributes(path, &attributes).ok() || attributes.isFolder) {
    return kUnknown;
  }
  return attributes.size;
}
