/*
 * Builds object URLs and moves object bytes between a caller and a storage account. DataSourceURL
 * holds the path text, and DataSourceLocator joins a base with the object path. DataSource records
 * the URL and mode given to open(). DataSourceBuffered adds an in-memory vector: write() appends
 * to it and close() hands the object to the account for upload, while read() makes it share the
 * caller's vector before asking the account to download. Its mode, m_uploadPending,
 * m_readVectorShared and m_openRefused together decide which calls are accepted and when the
 * vector must be replaced.
 */
#include <kovrane/data_sources/data_source.h>

#include <cassert>
#include <cstring>

#include <kovrane/data_sources/data_source_account.h>

namespace {

constexpr char16_t kSlash[] = u"/";

}  // namespace

// ---- DataSourceURL

DataSourceURL::DataSourceURL() : m_separator(kSlash) {}

DataSourceURL::DataSourceURL(const std::u16string& path) : m_path(path), m_separator(kSlash) {}

// A null pointer gives an empty path, since building a std::u16string from null is undefined.
DataSourceURL::DataSourceURL(const char16_t* path)
    : m_path(path != nullptr ? path : u""), m_separator(kSlash) {}

DataSourceURL& DataSourceURL::operator=(const DataSourceURL& other) {
  m_path = other.m_path;
  m_separator = other.m_separator;
  return *this;
}

// Joins with exactly one separator where needed: "a" plus "b" and "a/" plus "b" both give "a/b".
// If either side is empty, no separator is added. A trailing backslash also counts as one.
DataSourceStatus DataSourceURL::append(const DataSourceURL& other) {
  if (!m_path.empty() && !other.m_path.empty()) {
    const bool endsWithSeparator = (!m_separator.empty() && m_path.size() >= m_separator.size() &&
                                    m_path.compare(m_path.size() - m_separator.size(),
                                                   m_separator.size(), m_separator) == 0) ||
                                   m_path.back() == u'\\';
    if (!endsWithSeparator) m_path += m_separator;
  }
  m_path += other.m_path;
  return DataSourceStatus::Status_OK;
}

DataSourceStatus DataSourceURL::collapseDirectories(DataSourceURL& out) const {
  out = *this;
  for (char16_t& c : out.m_path) {
    if (c == u'/') c = u'.';
  }
  return DataSourceStatus::Status_OK;
}

// Level counts slashes from the left, and the result excludes the last one counted: level 2 of
// "a/b/c" finds the slashes at 1 and 3 and yields "a/b". Too few slashes resets the output to an
// empty path, while level 0 leaves it untouched.
DataSourceStatus DataSourceURL::getDirectory(unsigned level, DataSourceURL& out) const {
  if (level == 0) return DataSourceStatus::Status_Error_Open;
  size_t position = std::u16string::npos;
  size_t from = 0;
  for (unsigned i = 0; i < level; ++i) {
    position = m_path.find(u'/', from);
    if (position == std::u16string::npos) {
      out = DataSourceURL();
      return DataSourceStatus::Status_Error_Open;
    }
    from = position + 1;
  }
  out = DataSourceURL(m_path.substr(0, position));
  return DataSourceStatus::Status_OK;
}

size_t DataSourceURL::replaceAll(const std::u16string& pattern, const std::u16string& replacement) {
  // An empty pattern matches at every position, so the loop below would not end.
  if (pattern.empty()) return 0;
  size_t count = 0;
  size_t position = 0;
  while ((position = m_path.find(pattern, position)) != std::u16string::npos) {
    m_path.replace(position, pattern.size(), replacement);
    // Skips the inserted text, so a replacement that contains the pattern is not matched again.
    position += replacement.size();
    ++count;
  }
  return count;
}

DataSourceStatus DataSourceURL::toFilePath(std::u16string& out) const {
  // A drive-letter path, or beside it a rooted POSIX path (one leading "/": two would name a
  // share), which the platform layer maps to the same host folder.
  const bool drive = m_path.size() >= 2 && m_path[1] == u':';
  const bool posix = m_path.size() >= 2 && m_path[0] == u'/' && m_path[1] != u'/';
  if (!drive && !posix) return DataSourceStatus::Status_Error_Create_Directory;
  out = m_path;
  for (char16_t& c : out) {
    if (c == u'/') c = u'\\';
  }
  return DataSourceStatus::Status_OK;
}

// Turns backslashes into slashes, then resolves ".." segments: "a/b/../c" becomes "a/c". A ".."
// with nothing removable before it is kept, so "a/../b" stays as it is.
DataSourceStatus DataSourceURL::normalize() {
  replaceAll(u"\\", kSlash);
  if (m_path.find(u"..") == std::u16string::npos) return DataSourceStatus::Status_OK;

  std::vector<std::u16string> segments;
  size_t start = 0;
  for (;;) {
    const size_t slash = m_path.find(u'/', start);
    // On the last segment slash is npos; the huge count that results is clamped by substr to the
    // end of the path.
    segments.push_back(m_path.substr(start, slash - start));
    if (slash == std::u16string::npos) break;
    start = slash + 1;
  }
  // The first segment is a scheme ("https:") or the root of a relative path: never removed.
  std::vector<std::u16string> kept;
  for (size_t i = 0; i < segments.size(); ++i) {
    const bool parent = segments[i] == u"..";
    // A kept ".." must not be cancelled by the next one, or "../../../x" would lose levels.
    if (parent && kept.size() >= 2 && kept.back() != u"..") {
      kept.pop_back();
      if (i + 1 == segments.size()) kept.emplace_back();  // "a/b/.." keeps its trailing "/"
    } else {
      kept.push_back(segments[i]);
    }
  }
  std::u16string result;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i != 0) result += u'/';
    result += kept[i];
  }
  m_path = std::move(result);
  return DataSourceStatus::Status_OK;
}

// ---- DataSourceSession

DataSourceSession& DataSourceSession::operator=(const std::u16string& key) {
  m_key = key;
  return *this;
}

// Null leaves the current key in place, unlike the DataSourceURL constructor, where null means
// empty.
DataSourceSession& DataSourceSession::operator=(const char16_t* key) {
  if (key != nullptr) m_key = key;
  return *this;
}

// ---- DataSourceBufferRaw

void DataSourceBufferRaw::Clear() {
  m_buffer = nullptr;
  m_size = 0;
  m_capacity = 0;
}

bool DataSourceBufferRaw::Concatenate(const DataSourceBufferRaw& other) {
  return Concatenate(other.GetBuffer(), other.GetSize());
}

bool DataSourceBufferRaw::Concatenate(const uint8_t* bytes, uint64_t count) {
  // Testing the remaining room avoids the overflow that m_size + count could hit, and the first
  // test keeps the subtraction from wrapping. With capacity 10 and size 8, a count of 3 exceeds 2
  // and is refused with nothing written.
  if (m_size > m_capacity || count > m_capacity - m_size) return false;
  if (count == 0) return true;
  if (m_buffer == nullptr || bytes == nullptr) return false;
  std::memmove(m_buffer + m_size, bytes, count);
  m_size += count;
  assert(m_size <= m_capacity);
  return true;
}

// ---- DataSourceLocator and DataSourceBuffer

void DataSourceLocator::getURL(DataSourceURL& out) const {
  // For Azure Blob accounts the session key serves as the base URL in place of the prefix path.
  if (m_account != nullptr && m_account->getAccountKind() == DataSourceAccount::KindAzureBlob) {
    out = DataSourceURL(m_session.getSessionKey());
  } else {
    out = m_prefixPath;
  }
  out.append(m_objectURL);
}

DataSourceBuffer::DataSourceBuffer() : m_bytes(std::make_shared<Bytes>()) {}

DataSourceBuffer::~DataSourceBuffer() = default;

// ---- DataSource

DataSource::DataSource(std::shared_ptr<DataSourceAccount> account,
                       const DataSourceSession& session) {
  m_account = std::move(account);
  m_session = session;
  // Reads the member, because the account parameter was emptied by the move above.
  if (m_account != nullptr) m_prefixPath = m_account->getPrefixPath();
}

DataSource::~DataSource() = default;

DataSourceStatus DataSource::open(const DataSourceURL& url, DataSourceMode mode) {
  m_objectURL = url;
  m_mode = mode;
  return DataSourceStatus::Status_OK;
}

// The result is true whatever close() returns, so a caller that needs the close status must call
// close() first.
bool DataSource::destroy() {
  close();
  return true;
}

// These base versions leave their arguments untouched, so their OK does not mean that bytes were
// read.
DataSourceStatus DataSource::readRange(DataSourceRange&) { return DataSourceStatus::Status_OK; }

DataSourceStatus DataSource::readRanges(std::vector<DataSourceRange>&) {
  return DataSourceStatus::Status_OK;
}

bool DataSource::isFromCache() { return m_fromCache; }
void DataSource::setCacheEnabled(bool) {}
bool DataSource::getCacheEnabled() { return false; }
void DataSource::setWriteToCache() {}
std::shared_ptr<DataSource> DataSource::getCacheDataSource() { return nullptr; }
uint64_t DataSource::getSize() { return 0; }

// ---- DataSourceBuffered

DataSourceBuffered::DataSourceBuffered(std::shared_ptr<DataSourceAccount> account,
                                       const DataSourceSession& session)
    : DataSource(std::move(account), session), m_buffer(std::make_shared<DataSourceBuffer>()) {}

DataSourceStatus DataSourceBuffered::open(const DataSourceURL& url, DataSourceMode mode) {
  // The bytes of an earlier object opened for writing whose upload failed are not sent with
  // this one (writes made before any open still are).
  const bool unsentObject = m_mode == DataSourceMode::Write && m_uploadPending;
  m_stop->store(false);
  const DataSourceStatus status = DataSource::open(url, mode);
  // Set even before any write(), so an object opened for writing and closed without data still
  // goes to uploadDataSource().
  m_uploadPending = mode == DataSourceMode::Write;
  m_openRefused = false;
  if (mode == DataSourceMode::Write && (m_readVectorShared || unsentObject) &&
      m_buffer != nullptr) {
    // Written bytes never go into the vector of an earlier read, nor that object into the upload.
    m_buffer->setBuffer(std::make_shared<DataSourceBuffer::Bytes>());
    m_readVectorShared = false;
  }
  return status;
}

bool DataSourceBuffered::destroy() {
  m_stop->store(true);
  return DataSource::destroy();
}

// Leaves the source in mode None with nothing pending: close() then uploads nothing, and write()
// is refused until the next open(). Unsent bytes are dropped first, while the old mode is still
// readable.
void DataSourceBuffered::openOnNothing() {
  if (m_mode == DataSourceMode::Write && m_uploadPending && m_buffer != nullptr) {
    m_buffer->setBuffer(std::make_shared<DataSourceBuffer::Bytes>());
  }
  DataSource::open(DataSourceURL(), DataSourceMode::None);
  m_uploadPending = false;
  m_openRefused = true;
}

// Both buffers now hold the same vector, so bytes placed in it reach the caller without a copy.
// The flag makes a later open for writing switch to a fresh vector.
void DataSourceBuffered::shareReadVector(std::shared_ptr<DataSourceBuffer::Bytes> bytes) {
  m_buffer->setBuffer(std::move(bytes));
  m_readVectorShared = true;
}

DataSourceStatus DataSourceBuffered::close() {
  if (m_account == nullptr) return DataSourceStatus::Status_Error;
  if (m_mode != DataSourceMode::Write || !m_uploadPending) return DataSourceStatus::Status_OK;
  const DataSourceStatus status = m_account->uploadDataSource(*this);
  // After a failure the flag stays set, so calling close() again retries the upload; after a
  // success a repeated close() does nothing.
  if (status.isOK()) m_uploadPending = false;
  return status;
}

DataSourceStatus DataSourceBuffered::read(std::shared_ptr<DataSourceBuffer> buffer) {
  if (m_account == nullptr || buffer == nullptr) return DataSourceStatus::Status_Error;
  {
    KvPlainLock guard(m_stateMutex);
    // Refused before the own buffer takes the caller's vector: bytes written for an upload stay.
    if (m_mode != DataSourceMode::Read) return DataSourceStatus::Status_Error;
    shareReadVector(buffer->getBuffer());
  }
  // Runs after the guard's scope has ended, so this function does not hold m_stateMutex during the
  // download.
  return m_account->downloadDataSource(*this);
}

DataSourceStatus DataSourceBuffered::write(std::shared_ptr<DataSourceBuffer> buffer) {
  if (m_buffer == nullptr || buffer == nullptr) return DataSourceStatus::Status_Error;
  // Opened for reading, nothing is ever sent, and the own vector holds the caller's read bytes.
  if (m_mode == DataSourceMode::Read || m_openRefused) return DataSourceStatus::Status_Error;
  auto own = m_buffer->getBuffer();
  auto given = buffer->getBuffer();
  if (own == nullptr || given == nullptr) return DataSourceStatus::Status_Error;
  if (own == given) {
    // Inserting a vector's own range into itself is undefined, as growth can invalidate the source
    // iterators. The copy lets {1, 2} become {1, 2, 1, 2}.
    const DataSourceBuffer::Bytes copy(*own);
    own->insert(own->end(), copy.begin(), copy.end());
  } else {
    own->insert(own->end(), given->begin(), given->end());
  }
  m_uploadPending = true;
  return DataSourceStatus::Status_OK;
}
