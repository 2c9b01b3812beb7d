#include <kovrane/data_sources/cache_writer.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include <kovrane/base/clock.h>
#include <kovrane/base/file_name.h>
#include <kovrane/data_sources/cache_copy.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/threads.h>

namespace {

KvPlainMutex g_creationMutex;
// Dropped at process exit like any static: the last reference stops and joins the thread.
std::shared_ptr<CacheWriter> g_writer KV_GUARDED_BY(g_creationMutex);
std::atomic<int> g_runningThreads{0};

// Makes the missing folders of `folder` (a Windows-form path), each open to this user alone, as
// the copies in them are: true when it stands as a folder now.
bool createPrivateFolders(std::u16string folder) {
  while (folder.size() > 1 && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
  if (KvFileName::IsDirectory(folder.c_str())) return true;
  std::vector<std::u16string> missing;
  for (std::u16string level = folder; !level.empty() && !KvFileName::DoesPathExist(level.c_str());
       level = KvFileName::GetFolderText(level, false)) {
    missing.push_back(level);
  }
  platform::Env* env = platform::Env::Current();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another writer may make it meanwhile.
    if (!env->CreatePrivateFolder(*it).ok() && !KvFileName::IsDirectory(it->c_str())) return false;
  }
  return KvFileName::IsDirectory(folder.c_str());
}

}  // namespace

std::shared_ptr<CacheWriter> CacheWriter::getInstance() {
  KvPlainLock guard(g_creationMutex);
  if (g_writer == nullptr) {
    std::shared_ptr<CacheWriter> writer(new CacheWriter());
    if (!writer->start()) return nullptr;  // no thread could be started: nothing is queued
    g_writer = std::move(writer);
  }
  return g_writer;
}

void CacheWriter::release() {
  std::shared_ptr<CacheWriter> last;
  {
    KvPlainLock guard(g_creationMutex);
    last.swap(g_writer);
  }
  // Joined here, outside the creation mutex, when this was the last reference.
}

int CacheWriter::runningThreads() { return g_runningThreads.load(); }

bool CacheWriter::start() {
  g_runningThreads.fetch_add(1);
  const bool started = platform::StartThread(
      [this] {
        run();
        g_runningThreads.fetch_sub(1);
      },
      &m_thread, nullptr);
  if (!started) g_runningThreads.fetch_sub(1);
  return started;
}

CacheWriter::~CacheWriter() {
  requestStop();
  if (m_thread.joinable()) m_thread.join();
}

void CacheWriter::requestStop() {
  {
    KvPlainLock guard(m_mutex);
    m_stop = true;
  }
  m_condition.notify_all();
}

bool CacheWriter::enqueue(std::shared_ptr<CacheData> entry) {
  if (entry == nullptr) return false;
  {
    KvPlainLock guard(m_mutex);
    if (m_stop) return false;
    m_queue.push_back(std::move(entry));
  }
  m_condition.notify_one();
  return true;
}

void CacheWriter::run() {
  KvPlainLock lock(m_mutex);
  for (;;) {
    if (m_stop) return;
    while (!m_queue.empty() && !m_stop) {
      std::shared_ptr<CacheData> entry = std::move(m_queue.front());
      m_queue.pop_front();
      assert(entry != nullptr);  // enqueue refuses an empty entry
      lock.unlock();
      write(*entry);
      entry.reset();
      lock.lock();
    }
    if (m_stop) return;
    // Until signalled with work or the stop, at most kWakeUpMs on the process clock.
    const KvClock& clock = KvClock::Get();
    const int64_t deadline = clock.GetSteadyTime().GetNanoseconds() + int64_t{kWakeUpMs} * 1000000;
    while (!m_stop && m_queue.empty()) {
      const int64_t left = deadline - clock.GetSteadyTime().GetNanoseconds();
      if (left <= 0) break;
      m_condition.wait_for(lock.Native(), std::chrono::nanoseconds(left));
    }
  }
}

DataSourceStatus CacheWriter::write(const CacheData& entry) {
  std::u16string path;
  if (!entry.path.toFilePath(path).isOK()) return DataSourceStatus::Status_Error_Create_Directory;
  const WString folder = KvFileName::GetDirectoryName(path.c_str());
  if (!folder.empty() && !createPrivateFolders(folder)) {
    return DataSourceStatus::Status_Error_Create_Directory;
  }
  // What lets a reader trust the copy goes beside its bytes; a name no record can keep is never
  // cached.
  auto bytes = entry.buffer != nullptr ? entry.buffer->getBuffer() : nullptr;
  const uint8_t* content = bytes != nullptr ? bytes->data() : nullptr;
  const size_t size = bytes != nullptr ? bytes->size() : 0;
  const std::string record = CacheCopy::record(content, size, entry.object);
  if (record.empty()) return DataSourceStatus::Status_Error;
  // The cache folder may be shared with others: the temporary file gets a name no one can guess
  // and is made exclusively, so it never opens what another process put there.
  platform::Env* env = platform::Env::Current();
  std::unique_ptr<platform::File> file;
  std::u16string temporary;
  if (!env->CreatePrivateUniqueFile(path + u".", u".tmp", &file, &temporary).ok()) {
    return DataSourceStatus::Status_Error_Create_File;
  }
  // The record is set on the temporary before it takes the copy's name, and synced with it
  // through the open file (never reopened by its name, which another process could have changed
  // meanwhile), the folder after the rename: after a power cut the copy's name holds either the
  // old copy or the whole new one with its record.
  bool written = size == 0 || file->Write(content, size).ok();
  if (written) {
    const platform::Status recorded =
        file->SetExtendedAttribute(CacheCopy::kAttributeName, record.data(), record.size());
    if (recorded.cause() == platform::ErrorCause::kNotSupported) CacheCopy::warnNoRecords(path);
    written = recorded.ok();
  }
  written = written && file->Flush().ok();
  written = file->Close().ok() && written;
  if (!written || !env->RenameOver(temporary, path).ok()) {
    env->DeleteFile(temporary);
    return DataSourceStatus::Status_Error;
  }
  env->SyncFolder(folder);
  return DataSourceStatus::Status_OK;
}
