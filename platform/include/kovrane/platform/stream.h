// Stream: a byte stream over a pipe end or a standard stream.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstddef>
#include <cstdint>

#include <kovrane/platform/status.h>

namespace platform {

// A byte stream over a pipe end or a standard stream. The destructor closes it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what is available, up to `count` bytes, waiting for at least one; *bytesRead is 0 at
  // the end (the other end closed). Error status on failure.
  virtual Status Read(void* buffer, size_t count, size_t* bytesRead) = 0;
  // Writes all `count` bytes, looping over partial writes. Fails (kOther with EPIPE) when the
  // reading end is gone.
  virtual Status Write(const void* data, size_t count) = 0;
  // Closes this end; further calls fail. Closing twice is harmless.
  virtual void Close() = 0;
  // The calls below come after the older ones, which keep their places for programs built before.
  // Waits up to `timeoutMs` milliseconds (0: only looks; negative: without limit) until a Read
  // would not wait: bytes are there, or the other end is closed. Ok then; kTimedOut when the
  // time ran out; kStopped when a stop request came first (see InstallStopRequestHandlers).
  virtual Status WaitReadable(int64_t timeoutMs) = 0;
  // Reads as Read does, but waits at most `timeoutMs` milliseconds (negative: without limit) for
  // the first byte: kTimedOut or kStopped (as WaitReadable) with *bytesRead 0 when none came.
  virtual Status ReadWithin(void* buffer, size_t count, size_t* bytesRead, int64_t timeoutMs) = 0;
  // Writes all `count` bytes as Write does, unless `timeoutMs` milliseconds (negative: without
  // limit) pass first while the reader takes none (kTimedOut) or a stop request comes
  // (kStopped); part of the bytes may then have been written.
  virtual Status WriteWithin(const void* data, size_t count, int64_t timeoutMs) = 0;
};

}  // namespace platform

KOVRANE_EXPORTS_END
