#include "base/cpu_limit.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/file.h"

namespace base {
namespace {

constexpr size_t kSmallFile = 4096;

// The number at the start of text, or nothing when it holds none ("max", "-1" included).
std::optional<double> PositiveNumber(std::string_view text) {
  const std::string digits(text.substr(0, text.find_first_of(" \n")));
  char* end = nullptr;
  const double value = std::strtod(digits.c_str(), &end);
  if (digits.empty() || end != digits.c_str() + digits.size() || !(value > 0)) return std::nullopt;
  return value;
}

// The quota in CPUs that the group in folder sets, if it sets one.
std::optional<double> GroupLimit(const std::string& folder, bool version2) {
  if (version2) {
    Result<std::string> max = ReadWholeFile(folder + "/cpu.max", kSmallFile);
    if (!max.ok()) return std::nullopt;
    const size_t space = max.value.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const std::optional<double> quota = PositiveNumber(max.value);
    const std::optional<double> period =
        PositiveNumber(std::string_view(max.value).substr(space + 1));
    if (!quota || !period) return std::nullopt;
    return *quota / *period;
  }
  Result<std::string> quota_text = ReadWholeFile(folder + "/cpu.cfs_quota_us", kSmallFile);
  Result<std::string> period_text = ReadWholeFile(folder + "/cpu.cfs_period_us", kSmallFile);
  if (!quota_text.ok() || !period_text.ok()) return std::nullopt;
  const std::optional<double> quota = PositiveNumber(quota_text.value);
  const std::optional<double> period = PositiveNumber(period_text.value);
  if (!quota || !period) return std::nullopt;
  return *quota / *period;
}

// The tightest quota of the group at path under hierarchy and of its ancestors.
std::optional<double> HierarchyLimit(const std::string& hierarchy, std::string path,
                                     bool version2) {
  std::optional<double> tightest;
  for (;;) {
    if (std::optional<double> limit = GroupLimit(hierarchy + path, version2)) {
      tightest = std::min(tightest.value_or(*limit), *limit);
    }
    if (path.empty() || path == "/") return tightest;
    path.erase(path.rfind('/'));
  }
}

// Whether the comma-separated controller list names the cpu controller.
bool NamesCpu(std::string_view controllers) {
  while (!controllers.empty()) {
    const size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<double> CgroupCpuLimit(std::string_view proc_cgroup, const std::string& cgroup_root) {
  std::optional<double> tightest;
  auto take = [&tightest](std::optional<double> limit) {
    if (limit) tightest = std::min(tightest.value_or(*limit), *limit);
  };
  // Each line reads "ID:CONTROLLERS:PATH"; cgroup v2's has ID 0 and no controllers.
  while (!proc_cgroup.empty()) {
    const size_t end = std::min(proc_cgroup.find('\n'), proc_cgroup.size());
    const std::string_view line = proc_cgroup.substr(0, end);
    proc_cgroup.remove_prefix(std::min(end + 1, proc_cgroup.size()));
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (line.substr(0, first) == "0" && controllers.empty()) {
      take(HierarchyLimit(cgroup_root, path, true));
    } else if (NamesCpu(controllers)) {
      // Mounted alone or together with cpuacct, as distributions do.
      take(HierarchyLimit(cgroup_root + "/" + std::string(controllers), path, false));
      if (controllers != "cpu") take(HierarchyLimit(cgroup_root + "/cpu", path, false));
    }
  }
  return tightest;
}

size_t UsableCpus() {
  size_t cpus = 1;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
    cpus = static_cast<size_t>(std::max(CPU_COUNT(&mask), 1));
  }
  Result<std::string> groups = ReadWholeFile("/proc/self/cgroup", 64 * 1024);
  if (groups.ok()) {
    if (std::optional<double> limit = CgroupCpuLimit(groups.value, "/sys/fs/cgroup")) {
      cpus = std::min(cpus, std::max<size_t>(1, static_cast<size_t>(std::ceil(*limit))));
    }
  }
  return cpus;
}

}  // namespace base
