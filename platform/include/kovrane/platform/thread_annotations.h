// Lock annotations for clang's thread-safety analysis (-Wthread-safety): which mutex guards a
// field, which a function needs held, takes or must not hold. They expand to nothing under other
// compilers. Every floor may include this header; the mutex types of platform/mutex.h and
// base/mutex.h are declared as capabilities with it.
//
//   platform::Mutex m_mutex;
//   int m_count KV_GUARDED_BY(m_mutex) = 0;
//   void addLocked() KV_REQUIRES(m_mutex);
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#if defined(__clang__)
#define KV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define KV_CAPABILITY(name) KV_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define KV_SCOPED_CAPABILITY KV_THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only with the lock held.
#define KV_GUARDED_BY(lock) KV_THREAD_ANNOTATION(guarded_by(lock))
// What the pointer field points to is read and written only with the lock held.
#define KV_PT_GUARDED_BY(lock) KV_THREAD_ANNOTATION(pt_guarded_by(lock))
// Lock order: this lock is taken before / after the named ones.
#define KV_ACQUIRED_BEFORE(...) KV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KV_ACQUIRED_AFTER(...) KV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the locks, and still holds them on return.
#define KV_REQUIRES(...) KV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes / releases the locks (without arguments: the object itself).
#define KV_ACQUIRE(...) KV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KV_RELEASE(...) KV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The same for a lock held for reading.
#define KV_ACQUIRE_SHARED(...) KV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define KV_RELEASE_SHARED(...) KV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define KV_REQUIRES_SHARED(...) KV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes the lock when it returns `result`.
#define KV_TRY_ACQUIRE(...) KV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them itself).
#define KV_EXCLUDES(...) KV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Tells the analysis the lock is held here (a caller up the stack holds it); checks nothing.
#define KV_ASSERT_CAPABILITY(lock) KV_THREAD_ANNOTATION(assert_capability(lock))
// The function returns a reference to the named lock.
#define KV_RETURN_CAPABILITY(lock) KV_THREAD_ANNOTATION(lock_returned(lock))
// The function is left out of the analysis (it implements a lock, or hands one over).
#define KV_NO_THREAD_SAFETY_ANALYSIS KV_THREAD_ANNOTATION(no_thread_safety_analysis)

KOVRANE_EXPORTS_END
