// GetMultipleUsers: the stored link record for each user record posted.
#include <string>
#include <vector>

#include "base/log.h"
#include "http/replies.h"
#include "service/handlers.h"
#include "service/link_store.h"
#include "service/shared_state.h"
#include "service/user_json.h"

namespace {

// The route has no caller check, so the body is bounded: a larger one counts as unreadable.
constexpr size_t kMaxBodyBytes = 8 << 20;

}  // namespace

void GetMultipleUsers(http::ResponseWriter& w, http::Request& r) {
  Result<std::string> body = r.ReadBody(kMaxBodyBytes);
  if (!body.ok()) {
    http::Error(w, body.error.message(), 500);
    return;
  }

  Result<std::vector<user>> requested = ReadUserList(body.value);
  if (!requested.ok()) {
    Log(requested.error.message());
    http::Error(w, requested.error.message(), 500);
    return;
  }

  LinkStore store(*db);
  std::vector<user> answer;
  answer.reserve(requested.value.size());
  for (const user& element : requested.value) {
    // A failed lookup still answers the record as far as it was filled.
    Result<user> found = store.GetUserByDiscordId(element.DiscordId);
    if (!found.ok()) Log(found.error.message());
    answer.push_back(std::move(found.value));
  }

  w.Write(WriteUserList(answer));
}
