// A small child program for the process tests. The first argument chooses what it does:
//   args ARG...      prints each argument as "[ARG]" on a line of its own
//   exit N           exits with code N
//   echo             copies each line of standard input to standard output as "echo:LINE"
//   stderr TEXT      writes TEXT to standard error
//   abort            dies by a signal
//   sleep MS         sleeps MS milliseconds, then exits with 0
//   fds              prints the open descriptors above 2, one a line
//   flood            writes to standard output until that fails (exit code 3)
//   redirect         sends standard output to standard error, then writes through both
//   linger MS        forks a copy that sleeps MS milliseconds keeping the standard streams, prints
//                    the copy's pid on a line and exits with 0
//   lingerwait MS    the same, but sleeps MS milliseconds itself before it exits
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <kovrane/platform/env.h>

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "echo") {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::cout << "echo:" << line << "\n" << std::flush;
    }
    return 0;
  }
  if (mode == "stderr" && argc > 2) {
    std::fprintf(stderr, "%s", argv[2]);
    return 0;
  }
  if (mode == "abort") std::abort();
  if (mode == "sleep" && argc > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "fds") {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::atoi(e.path().filename().c_str());
      if (fd > 2) out += std::to_string(fd) + "\n";
    }
    std::fputs(out.c_str(), stdout);
    return 0;
  }
  if (mode == "flood") {
    std::string chunk(4096, 'x');
    for (;;) {
      if (std::fwrite(chunk.data(), 1, chunk.size(), stdout) != chunk.size()) return 3;
      if (std::fflush(stdout) != 0) return 3;
    }
  }
  if ((mode == "linger" || mode == "lingerwait") && argc > 2) {
    const auto pause = std::chrono::milliseconds(std::atoi(argv[2]));
    std::fflush(stdout);
    const pid_t copy = ::fork();
    if (copy < 0) return 6;
    if (copy == 0) {
      std::this_thread::sleep_for(pause);
      ::_exit(0);
    }
    std::printf("%d\n", static_cast<int>(copy));
    std::fflush(stdout);
    if (mode == "lingerwait") std::this_thread::sleep_for(pause);
    return 0;
  }
  if (mode == "redirect") {
    std::unique_ptr<platform::Stream> original;
    if (!platform::RedirectStdoutToStderr(&original)) return 4;
    std::printf("to-stderr\n");
    std::fflush(stdout);
    if (!original->Write("to-stdout\n", 10)) return 5;
    return 0;
  }
  return 100;
}
