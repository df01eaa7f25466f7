// Fuzzes the reading of /api/v1/users request bodies.
//
// A refused body gives no records and a message of one line. A list that reads holds no more
// records than the limit, and must survive being written and read again: as many records, equal
// ids, and each text as the writer gives it (invalid UTF-8 bytes become U+FFFD).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "links/user_json.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/utf8_form.h"

namespace {

// Small enough for inputs to pass it.
constexpr size_t kMaxElements = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const base::Result<std::vector<links::user>> read = links::ReadUserList(body, kMaxElements);
  if (!read.ok()) {
    FUZZ_CHECK(read.value.empty());
    FUZZ_CHECK(!read.error.message().empty());
    FUZZ_CHECK(read.error.message().find('\n') == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(read.value.size() <= kMaxElements);

  const std::string written = links::WriteUserList(read.value);
  FUZZ_CHECK(written.ends_with('\n'));
  const base::Result<std::vector<links::user>> reread = links::ReadUserList(written, kMaxElements);
  FUZZ_CHECK(reread.ok());
  FUZZ_CHECK(reread.value.size() == read.value.size());
  for (size_t i = 0; i < read.value.size(); ++i) {
    const links::user& before = read.value[i];
    const links::user& after = reread.value[i];
    FUZZ_CHECK(after.DiscordId == base::ReplaceInvalidUTF8(before.DiscordId));
    FUZZ_CHECK(after.Id == before.Id);
    FUZZ_CHECK(after.CreatedAt == base::ReplaceInvalidUTF8(before.CreatedAt));
    FUZZ_CHECK(after.FriendCode == base::ReplaceInvalidUTF8(before.FriendCode));
  }
  return 0;
}
