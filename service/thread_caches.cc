#include "service/thread_caches.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr const char* kVariable = "GLIBC_TUNABLES";
constexpr std::string_view kCacheCount = "glibc.malloc.tcache_count";

// Returns true iff tunables, a ":"-separated list of name=value, names the cache size.
bool SetsCacheCount(std::string_view tunables) {
  while (!tunables.empty()) {
    size_t colon = tunables.find(':');
    std::string_view entry = tunables.substr(0, colon);
    if (entry.substr(0, entry.find('=')) == kCacheCount) return true;
    if (colon == std::string_view::npos) break;
    tunables.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

void RestartWithoutThreadCaches(char** argv) {
  const char* tunables = std::getenv(kVariable);
  if (tunables != nullptr && SetsCacheCount(tunables)) return;
  std::string value = std::string(kCacheCount) + "=0";
  if (tunables != nullptr && *tunables != '\0') value = std::string(tunables) + ":" + value;
  if (setenv(kVariable, value.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
}
