// Threads and thread-local storage.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>

#include <kovrane/base/types.h>

class KvThreadUtilities {
 public:
  using ThreadEntry = uint32_t (*)(void* argument);

  static uint64_t GetCurrentProcessId();
  static int64_t GetCurrentThreadId();
  // 2 MiB.
  static int GetDefaultStackSize();
  // The number of hardware threads, 0 when the host does not tell.
  static uint32_t GetHardwareConcurrency();
  // Threads are not named: does nothing.
  static void SetCurrentThreadName(const char* nameUtf8);
  // Starts a detached thread that runs entry(argument) with a stack of stackSize bytes (0: the
  // program's default). KovraneStatus::SUCCESS when it was started; KovraneStatus::ERROR (nothing
  // started) when it could not be created or stackSize is negative.
  static KovraneStatus StartNewThread(ThreadEntry entry, void* argument, int stackSize);
};

// Thread-local slots. A slot's destroy function is called with a thread's non-null value when
// that thread ends, and with every thread's non-null value when the slot is deleted.
class KvThreadLocalStorage {
 public:
  using Destroy = void (*)(void* value);

  // The slot value Create returns when no slot is left.
  static inline void* const InvalidSlot = reinterpret_cast<void*>(uintptr_t{0xFFFFFFFFu});

  // A new slot, or InvalidSlot.
  static void* Create(Destroy destroy);
  static void Delete(void* slot);
  // The calling thread's value, null when never set.
  static void* GetValue(void* slot);
  static void SetValue(void* slot, void* value);
};

namespace KovraneR0200 {
using ::KvThreadLocalStorage;
using ::KvThreadUtilities;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
