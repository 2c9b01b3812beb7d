#include <kovrane/platform/cpus.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace platform {

namespace {

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// A whole decimal number, nothing around it.
std::optional<int64_t> ParseInt64(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// Whole CPUs for `quota` microseconds of every `period`, rounded up; 0 when no limit.
int64_t QuotaCpus(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return 0;
  return *quota / *period + (*quota % *period != 0 ? 1 : 0);
}

// cgroup v2: "max 100000" for none, "150000 100000" for 1.5 CPUs.
int64_t QuotaOfV2Group(const std::string& folder) {
  std::optional<std::string> text = ReadSmallFile(folder + "/cpu.max");
  if (!text) return 0;
  std::string_view line = Trimmed(*text);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  return QuotaCpus(ParseInt64(line.substr(0, space)), ParseInt64(line.substr(space + 1)));
}

// cgroup v1: cpu.cfs_quota_us is -1 for none.
int64_t QuotaOfV1Group(const std::string& folder) {
  std::optional<std::string> quota = ReadSmallFile(folder + "/cpu.cfs_quota_us");
  std::optional<std::string> period = ReadSmallFile(folder + "/cpu.cfs_period_us");
  if (!quota || !period) return 0;
  return QuotaCpus(ParseInt64(Trimmed(*quota)), ParseInt64(Trimmed(*period)));
}

// The smallest quota of the group `path` below `mount` and of the groups above it up to the
// mount itself (a container sees its own group as the mount, whatever path the process has).
int64_t SmallestQuotaOnPath(const std::string& mount, std::string_view path,
                            int64_t (*quotaOf)(const std::string&)) {
  int64_t smallest = 0;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const int64_t quota = quotaOf(mount + std::string(path));
    if (quota > 0 && (smallest == 0 || quota < smallest)) smallest = quota;
    if (path.empty()) return smallest;
    path = path.substr(0, path.rfind('/'));  // the path starts with '/'
  }
}

bool NamesCpuController(std::string_view controllers) {
  while (!controllers.empty()) {
    const size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

int AffinityCpuCount() {
  // Masks larger than the default cpu_set_t, for machines with more than 1024 CPUs.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (count > 0) return count;
      break;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(std::min<long>(online, INT_MAX)) : 1;
}

int CpuQuotaCount(const CpuQuotaFiles& files) {
  std::optional<std::string> groups = ReadSmallFile(files.procSelf + "/cgroup");
  if (!groups) return 0;
  int64_t smallest = 0;
  std::istringstream lines(*groups);
  std::string line;
  while (std::getline(lines, line)) {
    // "<hierarchy>:<controllers>:<path>"; v2 has hierarchy 0 and no controllers.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    const std::string_view path = std::string_view(line).substr(second + 1);
    if (path.empty() || path.front() != '/') continue;
    int64_t quota = 0;
    if (controllers.empty() && line.compare(0, first, "0") == 0) {
      quota = SmallestQuotaOnPath(files.cgroupRoot, path, QuotaOfV2Group);
    } else if (NamesCpuController(controllers)) {
      // Mounted as "cpu" (often a link to "cpu,cpuacct"), else under the list's own name.
      quota = SmallestQuotaOnPath(files.cgroupRoot + "/cpu", path, QuotaOfV1Group);
      if (quota == 0) {
        quota = SmallestQuotaOnPath(files.cgroupRoot + "/" + std::string(controllers), path,
                                    QuotaOfV1Group);
      }
    }
    if (quota > 0 && (smallest == 0 || quota < smallest)) smallest = quota;
  }
  return static_cast<int>(std::min<int64_t>(smallest, INT_MAX));
}

int UsableCpuCount() {
  const int affinity = AffinityCpuCount();
  const int quota = CpuQuotaCount();
  return quota > 0 ? std::min(affinity, quota) : affinity;
}

}  // namespace platform
