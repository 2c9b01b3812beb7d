// Threads and thread-local slots of the host.
//
// A thread can always fail to start (a limit on processes or memory): both ways of starting one
// answer false then and never throw, so the caller runs the work on the threads it has or fails
// its call. Both go through Env::Current() (env.h), so a test makes starts fail with an Env of
// its own (test_support/failing_thread_starts.h). The system's own threads start
// detached: nobody joins them, and the value an entry returns is not read back; the libraries'
// worker threads start joinable (StartThread). Thread-local slots behave as the system expects of
// them: every slot may have a clean-up function, which is called with a thread's value when that
// thread ends while the value is not null, and with every thread's non-null value when the slot is
// freed (on the thread that frees it). Setting a value never calls the clean-up function on the
// value it replaces.
//
// All functions are thread-safe. A slot must not be used by one thread while another frees it.
// Clean-up functions run without any lock of this layer held, so they may use slots themselves.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace platform {

// The function a new thread runs; its result is the thread's exit code.
using ThreadEntry = uint32_t (*)(void* argument);

// Starts a detached thread that runs entry(argument), with a stack of at least stackSize bytes
// (0: the host's default; sizes below the host's minimum are raised to it). Returns true when the
// thread was started, false when it could not be created (nothing is started then).
bool StartDetachedThread(ThreadEntry entry, void* argument, size_t stackSize);

// Starts a thread that runs `body`, to be joined through *thread, which holds none yet. Returns
// true when it was started; false when it could not be (nothing runs then, and *thread is left
// as it was), with the host's reason ("Resource temporarily unavailable") in *reason when that
// is not null.
bool StartThread(std::function<void()> body, std::thread* thread, std::string* reason);

// The id of the calling process. Never fails.
uint64_t CurrentProcessId();
// The id of the calling thread, unique in the system while the thread lives. Never fails.
int64_t CurrentThreadId();

// A thread-local slot: a small index, or kNoThreadSlot.
using ThreadSlot = uint32_t;
// The slot value that names no slot, returned when no slot is left.
inline constexpr ThreadSlot kNoThreadSlot = 0xFFFFFFFFu;
// Called with a thread's non-null value when the thread ends or the slot is freed.
using ThreadSlotCleanup = void (*)(void* value);

// A new slot whose value is null in every thread, with clean-up function `cleanup` (may be
// null). Returns kNoThreadSlot when every slot is in use.
ThreadSlot AllocThreadSlot(ThreadSlotCleanup cleanup);
// Frees `slot`: calls its clean-up function with every thread's non-null value, then makes the
// slot available again. Returns false (and does nothing) when `slot` is not in use.
bool FreeThreadSlot(ThreadSlot slot);
// The calling thread's value in `slot`: null when never set, or when `slot` is not in use.
void* GetThreadSlotValue(ThreadSlot slot);
// Sets the calling thread's value in `slot`. Returns false when `slot` is not in use or the
// memory for the thread's values cannot be had; the value is not stored then.
bool SetThreadSlotValue(ThreadSlot slot, void* value);

}  // namespace platform

KOVRANE_EXPORTS_END
