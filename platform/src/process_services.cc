// What the callers of processes share, apart from the stop requests and the redirect of standard
// output, which live beside the streams in process_posix.cc.
#include <kovrane/platform/process_services.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

namespace platform {

void IgnoreBrokenPipeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A handler in place (the stop requests') returns as well, and the write fails with EPIPE.
    struct sigaction current;
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler != SIG_DFL) return;
    // Only the default action is replaced, since it would end the process on a write to a pipe
    // without a reader.
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

bool IsResourceLimit(const Status& status) {
  const int error = status.sysError();
  return !status.ok() && (error == EMFILE || error == ENFILE || error == EAGAIN || error == ENOMEM);
}

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> out;
  size_t i = 0;
  const size_t n = line.size();
  auto isSpace = [](char16_t c) { return c == u' ' || c == u'\t'; };

  // The program name: quotes group, backslashes are plain.
  while (i < n && isSpace(line[i])) ++i;
  if (i >= n) return out;
  std::u16string program;
  bool quoted = false;
  for (; i < n; ++i) {
    char16_t c = line[i];
    if (c == u'"') {
      quoted = !quoted;
    } else if (!quoted && isSpace(c)) {
      break;
    } else {
      program.push_back(c);
    }
  }
  out.push_back(std::move(program));

  for (;;) {
    while (i < n && isSpace(line[i])) ++i;
    if (i >= n) break;
    std::u16string arg;
    quoted = false;
    while (i < n) {
      char16_t c = line[i];
      if (c == u'\\') {
        size_t count = 0;
        while (i < n && line[i] == u'\\') {
          ++count;
          ++i;
        }
        // Backslashes count as escapes only before a quote: three and a quote give one backslash
        // and a literal quote, while two and a quote give one backslash and leave the quote to
        // toggle `quoted` on the next pass.
        if (i < n && line[i] == u'"') {
          arg.append(count / 2, u'\\');
          if (count % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
        } else {
          arg.append(count, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        // Inside quotes a doubled quote is one literal quote, and the argument stays quoted. A
        // quote that is never closed runs to the end of the line.
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && isSpace(c)) break;
      arg.push_back(c);
      ++i;
    }
    // Pushed even when empty, so a bare pair of quotes yields an empty argument.
    out.push_back(std::move(arg));
  }
  return out;
}

// No value for a child that a signal ended. The exit byte is read as signed, so 255 comes back as
// -1 and 127 stays 127.
std::optional<int32_t> ExitCodeFromWaitStatus(int waitStatus) {
  if (!WIFEXITED(waitStatus)) return std::nullopt;
  return static_cast<int8_t>(static_cast<uint8_t>(WEXITSTATUS(waitStatus)));
}

// Keeps the results that survive the signed byte of ExitCodeFromWaitStatus: -1 passes through,
// while 128, which would read back as -128, becomes kExitCodeResultOutOfRange.
int ExitCodeForResult(int32_t result) {
  if (result >= -128 && result <= 127) return result;
  return kExitCodeResultOutOfRange;
}

}  // namespace platform
