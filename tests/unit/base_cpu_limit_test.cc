#include "base/cpu_limit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A control group tree in a temporary folder: files written by path, removed with the folder.
class CgroupTree {
 public:
  CgroupTree() {
    std::string pattern = (fs::temp_directory_path() / "cgroup-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~CgroupTree() { fs::remove_all(root_); }

  void Write(const std::string& path, const std::string& content) {
    const fs::path file = root_ / path;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
  }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

TEST(CgroupCpuLimitTest, Hierarchies) {
  struct File {
    std::string path, content;
  };
  struct Case {
    std::string name;
    std::vector<File> files;
    std::string proc_cgroup;
    std::optional<double> limit;
  };
  const Case cases[] = {
      {"v2 quota of two CPUs",
       {{"system.slice/friendlink.service/cpu.max", "200000 100000\n"}},
       "0::/system.slice/friendlink.service\n",
       2.0},
      {"v2 without a cap", {{"a/cpu.max", "max 100000\n"}}, "0::/a\n", std::nullopt},
      {"v2 a fraction of a CPU", {{"a/cpu.max", "50000 100000\n"}}, "0::/a\n", 0.5},
      {"v2 the parent is tighter",
       {{"a/cpu.max", "150000 100000\n"}, {"a/b/cpu.max", "400000 100000\n"}},
       "0::/a/b\n",
       1.5},
      {"v2 a container's own group at the root", {{"cpu.max", "300000 100000\n"}}, "0::/\n", 3.0},
      {"v1 quota",
       {{"cpu/x/cpu.cfs_quota_us", "250000\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}},
       "4:memory:/x\n1:cpu:/x\n0::/\n",
       2.5},
      {"v1 mounted with cpuacct",
       {{"cpu,cpuacct/x/cpu.cfs_quota_us", "100000\n"},
        {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       "2:cpu,cpuacct:/x\n",
       1.0},
      {"v1 without a cap",
       {{"cpu/x/cpu.cfs_quota_us", "-1\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}},
       "1:cpu:/x\n",
       std::nullopt},
      {"cpuacct alone is not cpu",
       {{"cpuacct/x/cpu.cfs_quota_us", "100000\n"}, {"cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       "2:cpuacct:/x\n",
       std::nullopt},
      {"no files", {}, "0::/gone\n1:cpu:/gone\n", std::nullopt},
      {"malformed files",
       {{"a/cpu.max", "lots\n"}, {"b/cpu.max", "100000 0\n"}},
       "0::/a\n0::/b\n",
       std::nullopt},
      {"malformed lines", {}, "nonsense\n\n::\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CgroupTree tree;
    for (const File& file : c.files) tree.Write(file.path, file.content);
    EXPECT_EQ(base::CgroupCpuLimit(c.proc_cgroup, tree.root()), c.limit);
  }
}

TEST(UsableCpusTest, AtLeastOneAndNoMoreThanTheAffinity) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  const size_t cpus = base::UsableCpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, static_cast<size_t>(CPU_COUNT(&mask)));
}

}  // namespace
