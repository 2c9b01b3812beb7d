/*
 * Offers thread queries, thread start and thread-local storage, mostly by handing the work to the
 * platform layer. Create returns a slot index dressed as a pointer; callers must pass it back
 * unchanged and never dereference it.
 */
#include <kovrane/base/threads.h>

#include <cstdint>
#include <thread>

#include <kovrane/platform/threads.h>

uint64_t KvThreadUtilities::GetCurrentProcessId() { return platform::CurrentProcessId(); }

int64_t KvThreadUtilities::GetCurrentThreadId() { return platform::CurrentThreadId(); }

int KvThreadUtilities::GetDefaultStackSize() { return 0x200000; }

// The standard library may return 0 when the number is unknown, so callers need a fallback.
uint32_t KvThreadUtilities::GetHardwareConcurrency() { return std::thread::hardware_concurrency(); }

void KvThreadUtilities::SetCurrentThreadName(const char*) {}

KovraneStatus KvThreadUtilities::StartNewThread(ThreadEntry entry, void* argument, int stackSize) {
  // Checked before the cast, which would turn -1 into an enormous size_t.
  if (stackSize < 0) return KovraneStatus::ERROR;
  return platform::StartDetachedThread(entry, argument, static_cast<size_t>(stackSize))
             ? KovraneStatus::SUCCESS
             : KovraneStatus::ERROR;
}

namespace {

// Slots cross the interface as pointer-sized values holding the slot index.
platform::ThreadSlot ToSlot(void* slot) {
  const auto value = reinterpret_cast<uintptr_t>(slot);
  // Oversized values become kNoThreadSlot, since a narrowing cast could turn them into the index
  // of another slot.
  return value > platform::kNoThreadSlot ? platform::kNoThreadSlot
                                         : static_cast<platform::ThreadSlot>(value);
}

}  // namespace

void* KvThreadLocalStorage::Create(Destroy destroy) {
  return reinterpret_cast<void*>(uintptr_t{platform::AllocThreadSlot(destroy)});
}

void KvThreadLocalStorage::Delete(void* slot) { platform::FreeThreadSlot(ToSlot(slot)); }

void* KvThreadLocalStorage::GetValue(void* slot) {
  return platform::GetThreadSlotValue(ToSlot(slot));
}

void KvThreadLocalStorage::SetValue(void* slot, void* value) {
  platform::SetThreadSlotValue(ToSlot(slot), value);
}
