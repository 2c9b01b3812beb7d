// The split console as a person sees it: the probe program runs in a tmux terminal, and the
// panes are read back with capture-pane.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kovrane/platform/env.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>

namespace {

namespace fs = std::filesystem;

// Runs a program to its end and returns its standard output ("" when it cannot run).
std::string RunProgram(const std::vector<std::string>& arguments) {
  platform::ProcessOptions options;
  for (const std::string& argument : arguments) {
    options.arguments.push_back(platform::Utf8ToUtf16(argument));
  }
  options.pipeStdout = true;
  std::unique_ptr<platform::Process> process;
  if (!platform::Env::Default()->StartProcess(options, &process).ok()) return "";
  std::string output;
  char buffer[4096];
  size_t read = 0;
  while (process->StdoutPipe()->Read(buffer, sizeof buffer, &read).ok() && read > 0) {
    output.append(buffer, read);
  }
  process->Wait(10000);
  return output;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class SplitConsoleTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
    folder_ = fs::path(::testing::TempDir()) /
              ("split_console_tmux_" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder_);
    socket_ = (folder_ / "tmux.sock").string();
    std::string program = platform::ToHostPath(platform::GetProgramFile());
    probe_ = (fs::path(program).parent_path() / "logging_probe").string();
  }
  void TearDown() override {
    if (socket_.empty()) return;
    std::ofstream(folder_ / "stop").put('\n');
    Tmux({"kill-server"});
    fs::remove_all(folder_);
  }
  std::string Tmux(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/tmux", "-S", socket_, "-f", "/dev/null"});
    return RunProgram(arguments);
  }
  // The screen once it shows `expected` (tried for at most 10 seconds).
  std::string ScreenShowing(const std::string& expected) {
    std::string screen;
    for (int attempt = 0; attempt < 200; ++attempt) {
      screen = Tmux({"capture-pane", "-p", "-t", "probe"});
      if (screen.find(expected) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return screen;
  }

  fs::path folder_;
  std::string socket_;
  std::string probe_;
};

TEST_F(SplitConsoleTmuxTest, PanesShowTheirNamespacesSideBySide) {
  std::string command = "'" + probe_ + "' 1 A=INFO:hello 'B=ERROR:first\\nsecond' " +
                        "C=WARNING:other Title=INFO:Working --wait '" +
                        (folder_ / "stop").string() + "' 2>'" + (folder_ / "err").string() + "'";
  Tmux({"new-session", "-d", "-s", "probe", "-x", "120", "-y", "40", "-e",
        "KOVRANE_SPLIT_CONSOLE_LOG=A,B,default", "-e", "KOVRANE_SPLIT_CONSOLE_TITLE=Title",
        command});
  std::string screen = ScreenShowing("other");
  std::vector<std::string> lines = Lines(screen);
  ASSERT_EQ(lines.size(), 40u) << screen;
  // Three panes of 39, 39 and 40 columns at 0, 40 and 80, names on the bottom line.
  auto at = [&](int line, int column, size_t width) {
    const std::string& text = lines[line];
    std::string part = column < static_cast<int>(text.size()) ? text.substr(column, width) : "";
    return part.substr(0, part.find_last_not_of(' ') + 1);
  };
  EXPECT_EQ(at(39, 0, 39), "A") << screen;
  EXPECT_EQ(at(39, 40, 39), "B") << screen;
  EXPECT_EQ(at(39, 80, 40), "default") << screen;
  EXPECT_EQ(at(37, 0, 39), "hello") << screen;
  EXPECT_EQ(at(36, 40, 39), "first") << screen;
  EXPECT_EQ(at(37, 40, 39), "second") << screen;
  EXPECT_EQ(at(37, 80, 40), "other") << screen;
  EXPECT_EQ(at(38, 0, 120), "") << screen;
  EXPECT_EQ(screen.find("Working"), std::string::npos) << screen;
  std::ifstream err(folder_ / "err");
  std::string activation;
  std::getline(err, activation);
  EXPECT_EQ(activation, "activate=0");
  std::string title = Tmux({"display-message", "-p", "-t", "probe", "#{pane_title}"});
  EXPECT_EQ(title, "Working\n");
  // The colours: green for INFO, bright red for ERROR.
  std::string coloured = Tmux({"capture-pane", "-p", "-e", "-t", "probe"});
  EXPECT_NE(coloured.find("92"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("91"), std::string::npos) << coloured;
}

// The columns of each line of `lines` at [column, column + width), trailing spaces dropped.
std::string At(const std::vector<std::string>& lines, size_t line, size_t column, size_t width) {
  if (line >= lines.size()) return "";
  const std::string& text = lines[line];
  std::string part = column < text.size() ? text.substr(column, width) : "";
  return part.substr(0, part.find_last_not_of(' ') + 1);
}

// After the terminal is made larger, the next message lays the panes out over the new width,
// names under their panes, each pane keeping its text; then smaller again.
TEST_F(SplitConsoleTmuxTest, PanesFollowTheTerminalsSize) {
  const std::string step = (folder_ / "step").string();
  std::string command = "'" + probe_ + "' 1 'A=INFO:around the pane' --wait '" + step +
                        "' --columns 200 B=INFO:second --wait '" + step +
                        "2' --columns 50 C=INFO:third --wait '" + (folder_ / "stop").string() +
                        "' 2>'" + (folder_ / "err").string() + "'";
  Tmux({"new-session", "-d", "-s", "probe", "-x", "120", "-y", "40", "-e",
        "KOVRANE_SPLIT_CONSOLE_LOG=A,B,default", command});
  ASSERT_NE(ScreenShowing("around the pane").find("around the pane"), std::string::npos);
  Tmux({"resize-window", "-t", "probe", "-x", "200", "-y", "60"});
  std::ofstream(step).put('\n');
  std::string screen = ScreenShowing("second");
  std::vector<std::string> lines = Lines(screen);
  ASSERT_EQ(lines.size(), 60u) << screen;
  // Three panes of 66 columns at 0, 67 and 134.
  EXPECT_EQ(At(lines, 59, 0, 66), "A") << screen;
  EXPECT_EQ(At(lines, 59, 67, 66), "B") << screen;
  EXPECT_EQ(At(lines, 59, 134, 66), "default") << screen;
  EXPECT_EQ(At(lines, 57, 0, 66), "around the pane") << screen;
  EXPECT_EQ(At(lines, 57, 67, 66), "second") << screen;
  EXPECT_EQ(At(lines, 57, 120, 14), "") << screen;

  Tmux({"resize-window", "-t", "probe", "-x", "50", "-y", "10"});
  std::ofstream(step + "2").put('\n');
  screen = ScreenShowing("third");
  lines = Lines(screen);
  ASSERT_EQ(lines.size(), 10u) << screen;
  // Three panes of 16 columns at 0, 17 and 34.
  EXPECT_EQ(At(lines, 9, 0, 16), "A") << screen;
  EXPECT_EQ(At(lines, 9, 17, 16), "B") << screen;
  EXPECT_EQ(At(lines, 9, 34, 16), "default") << screen;
  EXPECT_EQ(At(lines, 7, 0, 16), "around the pane") << screen;
  EXPECT_EQ(At(lines, 7, 34, 16), "third") << screen;
}

// A terminal narrower than the panes need refuses the split console with a line that says why.
TEST_F(SplitConsoleTmuxTest, NarrowTerminalIsRefusedWithItsReason) {
  std::string command = "'" + probe_ + "' 1 A=INFO:hello 2>'" + (folder_ / "err").string() +
                        "'; touch '" + (folder_ / "done").string() + "'; sleep 30";
  Tmux({"new-session", "-d", "-s", "probe", "-x", "4", "-y", "10", "-e",
        "KOVRANE_SPLIT_CONSOLE_LOG=A,B,default", command});
  for (int attempt = 0; attempt < 200 && !fs::exists(folder_ / "done"); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream err(folder_ / "err");
  std::string first;
  std::string second;
  std::getline(err, first);
  std::getline(err, second);
  EXPECT_EQ(first,
            "SplitConsoleProvider: the split console cannot start: the terminal is 4 columns "
            "wide, too narrow for 3 panes (each takes a column and a separator)");
  EXPECT_EQ(second, "activate=32768");
}

// Without a terminal (a process of its own session, as a service or a pipeline runs) the split
// console is refused with a line that says why.
TEST(SplitConsoleWithoutTerminalTest, IsRefusedWithItsReason) {
  if (!fs::exists("/usr/bin/setsid")) GTEST_SKIP() << "setsid is not installed";
  std::string program = platform::ToHostPath(platform::GetProgramFile());
  std::string probe = (fs::path(program).parent_path() / "logging_probe").string();
  ASSERT_TRUE(platform::SetEnv("KOVRANE_SPLIT_CONSOLE_LOG", "A,B,default"));
  platform::ProcessOptions options;
  for (const char* argument : {"/usr/bin/setsid", "-w", probe.c_str(), "1", "A=INFO:hello"}) {
    options.arguments.push_back(platform::Utf8ToUtf16(argument));
  }
  options.pipeStderr = true;
  std::unique_ptr<platform::Process> process;
  ASSERT_TRUE(platform::Env::Default()->StartProcess(options, &process));
  std::string err;
  char buffer[4096];
  size_t read = 0;
  while (process->StderrPipe()->Read(buffer, sizeof buffer, &read).ok() && read > 0) {
    err.append(buffer, read);
  }
  ASSERT_EQ(process->Wait(10000), platform::WaitResult::kExited);
  EXPECT_EQ(err,
            "SplitConsoleProvider: the split console cannot start: the process has no terminal\n"
            "activate=32768\n");
}

}  // namespace
