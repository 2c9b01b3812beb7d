// Misbehaves as the document's file name asks, by the word it begins with (ASCII case ignored):
//   hang        writes its pid to "<document>.hanging", then sleeps 600 s: a connector that
//               never answers
//   lingerhang  forks a copy of the host that sleeps 600 s (no exec: it keeps every descriptor of
//               the host, the reply pipe included), then sleeps 600 s itself
//   leftover    forks such a copy, then answers as usual: the copy outlives the request
//   forkboth    forks, and both processes return; the copy answers 1 "TestHostileCopy"
//   ownreply    the first time (when it can make the file "<document>.injected"), writes the
//               reply "5\nInjected\n" into the host's reply channel itself (the descriptor of
//               this process that is the write end of a pipe, or a socket); then answers as usual
//   blank       answers affinity 4 with an empty name
//   rename      renames the folder "<document's folder>\..\later" to "later-moved", then answers
// Every other document: affinity 3, name "TestHostileConnector". The pid of each copy that is
// forked is written to "<document>.copy" first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "connector_support.h"

namespace {

void SleepLong() { std::this_thread::sleep_for(std::chrono::seconds(600)); }

// Forks a copy that records its pid beside the document and sleeps; the parent goes on.
void ForkSleeper(std::u16string_view document) {
  const pid_t copy = ::fork();
  if (copy == 0) {
    SleepLong();
    ::_exit(0);
  }
  std::ofstream(platform::ToHostPath(document) + ".copy") << copy << "\n";
}

void WriteIntoReplyPipe(const char* bytes) {
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat st;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fstat(fd, &st) != 0) continue;
    // The write end of a pipe, or the socket that carries both the requests and the replies.
    if (!(S_ISFIFO(st.st_mode) && (flags & O_ACCMODE) == O_WRONLY) && !S_ISSOCK(st.st_mode))
      continue;
    [[maybe_unused]] ssize_t written = ::write(fd, bytes, std::char_traits<char>::length(bytes));
    return;
  }
}

}  // namespace

extern "C" KOVRANE_CONNECTOR_EXPORT void TesmoBridge_getAffinity(char16_t* connectorName,
                                                                 int capacity, int* affinity,
                                                                 const char16_t*,
                                                                 const char16_t* document) {
  using test_connector::StartsWithIgnoringCase;
  const std::u16string_view path = test_connector::Text(document);
  const std::u16string_view fileName = test_connector::FileNameOf(path);
  *affinity = 3;
  std::u16string_view name = u"TestHostileConnector";
  if (StartsWithIgnoringCase(fileName, u"lingerhang")) {
    ForkSleeper(path);
    SleepLong();
  } else if (StartsWithIgnoringCase(fileName, u"hang")) {
    std::ofstream(platform::ToHostPath(path) + ".hanging") << ::getpid() << "\n";
    SleepLong();
  } else if (StartsWithIgnoringCase(fileName, u"leftover")) {
    ForkSleeper(path);
  } else if (StartsWithIgnoringCase(fileName, u"forkboth")) {
    if (::fork() == 0) {
      *affinity = 1;
      name = u"TestHostileCopy";
    }
  } else if (StartsWithIgnoringCase(fileName, u"ownreply")) {
    const std::string marker = platform::ToHostPath(path) + ".injected";
    const int made = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (made >= 0) {
      ::close(made);
      WriteIntoReplyPipe("5\nInjected\n");
    }
  } else if (StartsWithIgnoringCase(fileName, u"blank")) {
    *affinity = 4;
    name = u"";
  } else if (StartsWithIgnoringCase(fileName, u"rename")) {
    const std::filesystem::path folder =
        std::filesystem::path(platform::ToHostPath(path)).parent_path().parent_path();
    std::error_code ignored;
    std::filesystem::rename(folder / "later", folder / "later-moved", ignored);
  }
  test_connector::WriteName(connectorName, capacity, name);
}
