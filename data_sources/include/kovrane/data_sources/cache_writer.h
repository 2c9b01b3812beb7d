// The process's cache writer: one background thread that writes queued cache copies in arrival
// order. Internal to the library (its tests use it directly).
//
// Happens-before: an enqueue happens before the write of its copy, and the write of each copy
// before the write of the next one queued; the thread writes without the mutex held, from bytes
// that are the entry's own. A requestStop happens before the thread's next test of the flag: a
// copy being written then is finished, the ones still queued are dropped and an enqueue after it
// is refused. When the destructor returns (the release of the last reference) the thread has
// ended. A reader on another thread is ordered with a write only by the rename: it finds the
// copy's old bytes or the whole new ones.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>

#include <kovrane/base/mutex.h>
#include <kovrane/data_sources/data_source.h>

class CacheWriter {
 public:
  // One queued copy: the copy's full path, its own bytes, and the full name of the object they
  // are, which the copy's record keeps (see CacheCopy).
  struct CacheData {
    DataSourceURL path;
    std::shared_ptr<DataSourceBuffer> buffer;
    std::u16string object;
  };

  // The writer thread wakes this often to look at its queue when nobody signals it.
  static constexpr int kWakeUpMs = 2000;

  // The process's writer, made (with its thread) when there is none; null when no thread
  // could be started (a later call tries again).
  static std::shared_ptr<CacheWriter> getInstance();
  // Drops the process's reference; the next getInstance makes a new writer. When that was the
  // last reference the thread is stopped and joined here.
  static void release();

  // Stops the thread (at its next test of the stop flag) and joins it; queued copies are dropped.
  ~CacheWriter();
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;

  // Appends the entry and wakes the thread; false (nothing queued) once the writer stops.
  bool enqueue(std::shared_ptr<CacheData> entry);
  // Sets the stop flag and wakes the thread; it ends at its next test of the flag.
  void requestStop();

  // Writes one copy, its bytes and beside them its record (see CacheCopy): under a new temporary
  // name beside it that no one can guess, made exclusively, then renamed over what stands at the
  // copy's name (a link there is replaced, never followed), so no reader ever sees a copy written
  // in part. Status_Error, and nothing at the copy's name changed, when the record cannot be
  // kept (a file system without extended attributes, a name that is no well-formed UTF-16).
  static DataSourceStatus write(const CacheData& entry);

  // Writer threads running in the process (for tests).
  static int runningThreads();

 private:
  CacheWriter() = default;
  // Starts the thread; false when it cannot be started.
  bool start();
  void run();

  KvPlainMutex m_mutex;
  std::condition_variable m_condition;
  std::deque<std::shared_ptr<CacheData>> m_queue KV_GUARDED_BY(m_mutex);
  bool m_stop KV_GUARDED_BY(m_mutex) = false;
  // Set by start, joined by the destructor; the thread never touches it.
  std::thread m_thread;
};
