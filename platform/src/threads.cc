#include <kovrane/platform/threads.h>

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/mutex.h>

namespace platform {

namespace {

struct ThreadStart {
  ThreadEntry entry;
  void* argument;
};

extern "C" void* RunThread(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.entry(start.argument);
  return nullptr;
}

// Thread-local values live in per-thread chunks, made on a thread's first store into them, so
// that a thread which uses few slots pays for few. Only the owning thread makes a chunk; other
// threads reach it only under the registry lock (to free a slot), and chunks go away only after
// their thread has left the registry.
constexpr uint32_t kChunkSize = 64;
constexpr uint32_t kChunkCount = 64;
constexpr uint32_t kSlotCount = kChunkSize * kChunkCount;
// How often a thread's clean-ups run again when clean-up functions store new values.
constexpr int kCleanupPasses = 4;

struct Chunk {
  std::atomic<void*> values[kChunkSize] = {};
};

struct ThreadValues {
  std::atomic<Chunk*> chunks[kChunkCount] = {};
  ThreadValues* prev = nullptr;
  ThreadValues* next = nullptr;
};

struct SlotInfo {
  std::atomic<bool> inUse{false};
  ThreadSlotCleanup cleanup = nullptr;  // guarded by Registry::mutex
};

struct Registry {
  Mutex mutex;
  // Each slot's inUse is atomic, its cleanup guarded by mutex.
  SlotInfo slots[kSlotCount];
  // Every thread that has stored a value.
  ThreadValues* threads KV_GUARDED_BY(mutex) = nullptr;
};

// Never destroyed: threads may end (and clean up) while the process shuts down.
Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

void RunThreadCleanup();

// Its destructor runs the thread's clean-ups when the thread ends (for the main thread: at exit).
struct ThreadExitGuard {
  bool armed = false;
  void Arm() { armed = true; }
  ~ThreadExitGuard() {
    if (armed) RunThreadCleanup();
  }
};

thread_local ThreadValues* t_values = nullptr;
thread_local bool t_ended = false;
thread_local ThreadExitGuard t_exitGuard;

void RunThreadCleanup() {
  ThreadValues* values = t_values;
  if (values == nullptr) return;
  Registry& registry = GetRegistry();
  for (int pass = 0; pass < kCleanupPasses; ++pass) {
    bool called = false;
    for (uint32_t c = 0; c < kChunkCount; ++c) {
      Chunk* chunk = values->chunks[c].load(std::memory_order_relaxed);
      if (chunk == nullptr) continue;
      for (uint32_t i = 0; i < kChunkSize; ++i) {
        if (chunk->values[i].load(std::memory_order_relaxed) == nullptr) continue;
        void* value;
        ThreadSlotCleanup cleanup;
        {
          MutexLock lock(registry.mutex);
          value = chunk->values[i].exchange(nullptr);
          const SlotInfo& slot = registry.slots[c * kChunkSize + i];
          cleanup = slot.inUse.load(std::memory_order_relaxed) ? slot.cleanup : nullptr;
        }
        if (value != nullptr && cleanup != nullptr) {
          cleanup(value);
          called = true;
        }
      }
    }
    if (!called) break;
  }
  {
    MutexLock lock(registry.mutex);
    if (values->prev != nullptr)
      values->prev->next = values->next;
    else
      registry.threads = values->next;
    if (values->next != nullptr) values->next->prev = values->prev;
  }
  t_values = nullptr;
  t_ended = true;
  for (auto& chunk : values->chunks) delete chunk.load(std::memory_order_relaxed);
  delete values;
}

// The calling thread's values, registered on first use; null when memory is short or the thread
// is past its clean-up.
ThreadValues* CurrentThreadValues() {
  if (t_values != nullptr || t_ended) return t_values;
  auto* values = new (std::nothrow) ThreadValues;
  if (values == nullptr) return nullptr;
  Registry& registry = GetRegistry();
  {
    MutexLock lock(registry.mutex);
    values->next = registry.threads;
    if (registry.threads != nullptr) registry.threads->prev = values;
    registry.threads = values;
  }
  t_values = values;
  t_exitGuard.Arm();
  return values;
}

}  // namespace

bool StartDetachedThread(ThreadEntry entry, void* argument, size_t stackSize) {
  return Env::Current()->StartDetachedThread(entry, argument, stackSize);
}

bool StartThread(std::function<void()> body, std::thread* thread, std::string* reason) {
  return Env::Current()->StartThread(std::move(body), thread, reason);
}

bool Env::StartDetachedThread(ThreadEntry entry, void* argument, size_t stackSize) {
  if (entry == nullptr) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
  if (ok && stackSize != 0) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>(stackSize, PTHREAD_STACK_MIN);
    if (size > std::numeric_limits<size_t>::max() - page) {
      ok = false;
    } else {
      size = (size + page - 1) / page * page;
      ok = pthread_attr_setstacksize(&attr, size) == 0;
    }
  }
  ThreadStart* start = ok ? new (std::nothrow) ThreadStart{entry, argument} : nullptr;
  if (start != nullptr) {
    pthread_t thread;
    if (pthread_create(&thread, &attr, RunThread, start) != 0) {
      delete start;
      start = nullptr;
    }
  }
  pthread_attr_destroy(&attr);
  return start != nullptr;
}

bool Env::StartThread(std::function<void()> body, std::thread* thread, std::string* reason) {
  int error = EAGAIN;
  try {
    *thread = std::thread(std::move(body));
    return true;
  } catch (const std::system_error& e) {
    error = e.code().value();
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  if (reason != nullptr) *reason = std::strerror(error);
  return false;
}

uint64_t CurrentProcessId() { return static_cast<uint64_t>(getpid()); }

int64_t CurrentThreadId() { return static_cast<int64_t>(gettid()); }

ThreadSlot AllocThreadSlot(ThreadSlotCleanup cleanup) {
  Registry& registry = GetRegistry();
  MutexLock lock(registry.mutex);
  // Slot 0 is never handed out, so that a null slot value never names a live slot.
  for (uint32_t i = 1; i < kSlotCount; ++i) {
    SlotInfo& slot = registry.slots[i];
    if (slot.inUse.load(std::memory_order_relaxed)) continue;
    slot.cleanup = cleanup;
    slot.inUse.store(true, std::memory_order_release);
    return i;
  }
  return kNoThreadSlot;
}

bool FreeThreadSlot(ThreadSlot slot) {
  if (slot == 0 || slot >= kSlotCount) return false;
  Registry& registry = GetRegistry();
  std::vector<void*> values;
  ThreadSlotCleanup cleanup;
  {
    MutexLock lock(registry.mutex);
    SlotInfo& info = registry.slots[slot];
    if (!info.inUse.load(std::memory_order_relaxed)) return false;
    cleanup = info.cleanup;
    for (ThreadValues* t = registry.threads; t != nullptr; t = t->next) {
      Chunk* chunk = t->chunks[slot / kChunkSize].load(std::memory_order_acquire);
      if (chunk == nullptr) continue;
      void* value = chunk->values[slot % kChunkSize].exchange(nullptr);
      if (value != nullptr && cleanup != nullptr) values.push_back(value);
    }
    info.cleanup = nullptr;
    info.inUse.store(false, std::memory_order_release);
  }
  for (void* value : values) cleanup(value);
  return true;
}

void* GetThreadSlotValue(ThreadSlot slot) {
  if (slot >= kSlotCount) return nullptr;
  ThreadValues* values = t_values;
  if (values == nullptr) return nullptr;
  Chunk* chunk = values->chunks[slot / kChunkSize].load(std::memory_order_relaxed);
  if (chunk == nullptr) return nullptr;
  return chunk->values[slot % kChunkSize].load(std::memory_order_acquire);
}

bool SetThreadSlotValue(ThreadSlot slot, void* value) {
  if (slot == 0 || slot >= kSlotCount) return false;
  if (!GetRegistry().slots[slot].inUse.load(std::memory_order_acquire)) return false;
  // Null is what reads give before anything is stored.
  if (value == nullptr && t_values == nullptr) return true;
  ThreadValues* values = CurrentThreadValues();
  if (values == nullptr) return false;
  std::atomic<Chunk*>& chunkRef = values->chunks[slot / kChunkSize];
  Chunk* chunk = chunkRef.load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    if (value == nullptr) return true;
    chunk = new (std::nothrow) Chunk;
    if (chunk == nullptr) return false;
    chunkRef.store(chunk, std::memory_order_release);
  }
  chunk->values[slot % kChunkSize].store(value, std::memory_order_release);
  return true;
}

}  // namespace platform
