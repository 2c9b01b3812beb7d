/*
 * Checks how many CPUs a process may use, by cgroup quota, by affinity mask and by both together.
 * The quota cases write small trees of files into a temporary folder and point the code there, so
 * they do not depend on the machine. The affinity tests work on the real mask, but narrow it only
 * in a forked child, so that the test process keeps its own.
 */
#include <kovrane/platform/cpus.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "test_support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// The expected count is quota divided by period, rounded up: 150000 / 100000 = 1.5 gives 2, and
// 5000 / 100000 gives 1. Where several groups set a limit, the smallest counts: 6, 3 and 5 CPUs on
// the way up give 3.
TEST(CpuQuotaTest, ReadsTheQuotaOfTheProcessGroupAndTheGroupsAboveIt) {
  // Paths below "proc" stand for /proc/self, below "cg" for /sys/fs/cgroup.
  struct Case {
    const char* name;
    // Relative path to exact content. A path left out is a file that does not exist, which differs
    // from one with empty text.
    std::map<std::string, std::string> files;
    // Zero means no limit, and is also expected where a value is missing, malformed, zero or
    // negative. A count beyond the range of int is expected as INT_MAX.
    int expected;
  } cases[] = {
      {"no cgroup file", {}, 0},
      {"v2, no cpu.max", {{"proc/cgroup", "0::/\n"}}, 0},
      {"v2 max", {{"proc/cgroup", "0::/\n"}, {"cg/cpu.max", "max 100000\n"}}, 0},
      {"v2 1.5 CPUs round up", {{"proc/cgroup", "0::/\n"}, {"cg/cpu.max", "150000 100000\n"}}, 2},
      {"v2 whole CPUs", {{"proc/cgroup", "0::/\n"}, {"cg/cpu.max", "400000 100000\n"}}, 4},
      {"v2 below one CPU", {{"proc/cgroup", "0::/\n"}, {"cg/cpu.max", "5000 100000"}}, 1},
      {"v2 other period", {{"proc/cgroup", "0::/\n"}, {"cg/cpu.max", "90000 30000\n"}}, 3},
      {"v2 own group",
       {{"proc/cgroup", "0::/kube/pod\n"}, {"cg/kube/pod/cpu.max", "200000 100000\n"}},
       2},
      {"v2 a group above limits",
       {{"proc/cgroup", "0::/kube/pod\n"},
        {"cg/kube/pod/cpu.max", "max 100000\n"},
        {"cg/kube/cpu.max", "300000 100000\n"}},
       3},
      {"v2 the smallest on the way up",
       {{"proc/cgroup", "0::/kube/pod/\n"},
        {"cg/kube/pod/cpu.max", "600000 100000\n"},
        {"cg/kube/cpu.max", "300000 100000\n"},
        {"cg/cpu.max", "500000 100000\n"}},
       3},
      {"v2 container: the group is the mount",
       {{"proc/cgroup", "0::/system.slice/docker-1.scope\n"}, {"cg/cpu.max", "100000 100000\n"}},
       1},
      {"v2 no period", {{"proc/cgroup", "0::/\n"}, {"cg/cpu.max", "150000\n"}}, 0},
      {"v2 not a number", {{"proc/cgroup", "0::/\n"}, {"cg/cpu.max", "1.5e5 100000\n"}}, 0},
      {"v2 zero quota", {{"proc/cgroup", "0::/\n"}, {"cg/cpu.max", "0 100000\n"}}, 0},
      {"v2 negative quota", {{"proc/cgroup", "0::/\n"}, {"cg/cpu.max", "-100000 100000\n"}}, 0},
      {"v2 zero period", {{"proc/cgroup", "0::/\n"}, {"cg/cpu.max", "100000 0\n"}}, 0},
      {"v2 empty", {{"proc/cgroup", "0::/\n"}, {"cg/cpu.max", ""}}, 0},
      {"v2 huge quota",
       {{"proc/cgroup", "0::/\n"}, {"cg/cpu.max", "9223372036854775807 1\n"}},
       INT_MAX},
      {"v1 cpu mount",
       {{"proc/cgroup", "4:cpu,cpuacct:/docker/a1\n"},
        {"cg/cpu/docker/a1/cpu.cfs_quota_us", "250000\n"},
        {"cg/cpu/docker/a1/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 no limit",
       {{"proc/cgroup", "4:cpu,cpuacct:/\n"},
        {"cg/cpu/cpu.cfs_quota_us", "-1\n"},
        {"cg/cpu/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 mounted under the list's name",
       {{"proc/cgroup", "3:cpuacct,cpu:/\n"},
        {"cg/cpuacct,cpu/cpu.cfs_quota_us", "200000\n"},
        {"cg/cpuacct,cpu/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 container: the group is the mount",
       {{"proc/cgroup", "1:cpu:/docker/a1\n"},
        {"cg/cpu/cpu.cfs_quota_us", "100000\n"},
        {"cg/cpu/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 quota without period",
       {{"proc/cgroup", "1:cpu:/\n"}, {"cg/cpu/cpu.cfs_quota_us", "100000\n"}},
       0},
      {"v1 another controller",
       {{"proc/cgroup", "2:cpuacct:/\n"},
        {"cg/cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"cg/cpuacct/cpu.cfs_period_us", "100000\n"}},
       0},
      {"hybrid, v1 without limit",
       {{"proc/cgroup", "9:name=systemd:/\n2:cpuacct:/\n1:cpu:/\n0::/\n"},
        {"cg/cpu/cpu.cfs_quota_us", "-1\n"},
        {"cg/cpu/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 and v2 both limit: the smaller",
       {{"proc/cgroup", "1:cpu:/\n0::/\n"},
        {"cg/cpu/cpu.cfs_quota_us", "300000\n"},
        {"cg/cpu/cpu.cfs_period_us", "100000\n"},
        {"cg/cpu.max", "200000 100000\n"}},
       2},
      {"lines that are no group",
       {{"proc/cgroup", "garbage\n0:x\n0::relative\n\n0::/\n"}, {"cg/cpu.max", "100000 100000\n"}},
       1},
  };
  // In a container, the group named in proc/cgroup may have no folder below the root; those cases
  // expect the files at the mount itself to be used. With limits from both v1 and v2, 3 and 2 CPUs
  // give 2.
  for (const Case& c : cases) {
    // A fresh folder for each case, so that no file of an earlier one can supply a limit.
    test_support::TempFolder folder("kv_cpus_");
    for (const auto& [relative, text] : c.files) {
      const fs::path path = folder.path() / relative;
      fs::create_directories(path.parent_path());
      // The stream is a temporary, closed at the end of the statement, so the text is written out
      // before CpuQuotaCount reads it.
      std::ofstream(path, std::ios::binary) << text;
    }
    platform::CpuQuotaFiles files;
    files.procSelf = (folder.path() / "proc").string();
    files.cgroupRoot = (folder.path() / "cg").string();
    // The name is printed on failure, since all cases share this one line.
    EXPECT_EQ(platform::CpuQuotaCount(files), c.expected) << c.name;
  }
}

// Runs `count` in a child process restricted to the first `cpus` CPUs of this one's mask, and
// gives what it returned there (-1 when the child could not be run).
int InChildOnCpus(int cpus, int (*count)()) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return -1;
  cpu_set_t restricted;
  CPU_ZERO(&restricted);
  // CPUs are picked from the present mask, because CPU 0 need not be in it: from {2, 3, 5} with
  // `cpus` 2 the child gets {2, 3}. If the mask has fewer than asked for, the child gets them all.
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < cpus; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &restricted);
      ++kept;
    }
  }
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // copied from the test process.
    if (sched_setaffinity(0, sizeof restricted, &restricted) != 0) _exit(255);
    // An exit status keeps only 8 bits and 255 marks failure, so counts stop at 254; a count of
    // 300 would otherwise come back as 44.
    _exit(std::min(count(), 254));
  }
  int status = 0;
  // A child ended by a signal has no exit status and gives -1 too.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

TEST(CpuAffinityTest, CountsTheCpusTheMaskAllows) {
  const int all = platform::AffinityCpuCount();
  ASSERT_GE(all, 1);
  EXPECT_EQ(InChildOnCpus(1, platform::AffinityCpuCount), 1);
  // Exactly 1 even under a quota, since a quota that limits at all counts as at least one CPU.
  EXPECT_EQ(InChildOnCpus(1, platform::UsableCpuCount), 1);
  // A mask of two CPUs can be tried only where this process has two.
  if (all >= 2) {
    EXPECT_EQ(InChildOnCpus(2, platform::AffinityCpuCount), 2);
    // At most 2, not exactly 2: the machine may have a real quota that lowers the count to 1.
    EXPECT_LE(InChildOnCpus(2, platform::UsableCpuCount), 2);
  }
}

TEST(CpuAffinityTest, UsableCpusAreTheMaskLoweredByTheQuota) {
  const int affinity = platform::AffinityCpuCount();
  const int quota = platform::CpuQuotaCount();
  // A quota of 0 means none and must stay out of the minimum: a mask of 8 with quota 2 gives 2,
  // with quota 0 it gives 8.
  EXPECT_EQ(platform::UsableCpuCount(), quota > 0 ? std::min(affinity, quota) : affinity);
  EXPECT_GE(platform::UsableCpuCount(), 1);
}

}  // namespace
