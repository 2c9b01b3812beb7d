// ThreadSanitizer builds only. The ThreadSanitizer of GCC 12 does not intercept
// pthread_mutex_clocklock, which libstdc++'s timed mutexes call for a steady-clock deadline
// (std::recursive_timed_mutex::try_lock_until): it misses those locks, reports their unlocks as
// "unlock of an unlocked mutex" and loses the order they give. This definition, found before the
// C library's, takes the lock through pthread_mutex_timedlock, which it does intercept, with the
// deadline moved to the real-time clock.
#if defined(__SANITIZE_THREAD__)

#include <errno.h>
#include <pthread.h>
#include <time.h>

extern "C" __attribute__((visibility("default"))) int pthread_mutex_clocklock(
    pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  struct timespec monotonic, realtime;
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  clock_gettime(CLOCK_REALTIME, &realtime);
  // Whole seconds and nanoseconds apart, so that a far deadline does not overflow.
  struct timespec moved;
  moved.tv_sec = realtime.tv_sec + (deadline->tv_sec - monotonic.tv_sec);
  long nanoseconds = realtime.tv_nsec + (deadline->tv_nsec - monotonic.tv_nsec);
  if (nanoseconds < 0) {
    nanoseconds += 1000000000L;
    moved.tv_sec -= 1;
  } else if (nanoseconds >= 1000000000L) {
    nanoseconds -= 1000000000L;
    moved.tv_sec += 1;
  }
  moved.tv_nsec = nanoseconds;
  return pthread_mutex_timedlock(mutex, &moved);
}

#endif
