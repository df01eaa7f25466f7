// CreateToken: the link token of one Discord ID, for the Discord bot on this host.
#include <string>

#include "base/json_writer.h"
#include "base/log.h"
#include "service/handlers.h"
#include "service/link_store.h"
#include "service/random_string.h"
#include "service/shared_state.h"

namespace {

// The only Host value the bot uses; fixed, whatever address the service listens on.
constexpr std::string_view kLocalHost = "localhost:8383";
constexpr size_t kTokenLength = 8;
constexpr size_t kDiscordIdLength = 18;

bool IsLoopback(const boost::asio::ip::address& address) {
  if (address.is_v6()) {
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    }
    return v6.is_loopback();
  }
  return address.to_v4().is_loopback();
}

// The caller must name the bot's host and come from this machine.
bool IsLocalCaller(const http::Request& r) {
  return r.host == kLocalHost && IsLoopback(r.remote_address);
}

}  // namespace

void CreateToken(http::ResponseWriter& w, http::Request& r) {
  if (!IsLocalCaller(r)) {
    w.WriteHeader(401);
    w.Write("Unauthorized");
    return;
  }

  // The candidate is drawn on every local call, before the Discord ID is looked at.
  Result<std::string> candidate = GenerateRandomString(kTokenLength);
  if (!candidate.ok()) return;

  const std::string discord = r.Var("discord");
  if (discord.size() != kDiscordIdLength) {
    w.Write("Bad request");
    return;
  }

  LinkStore store(*db);
  // A failed lookup counts as no stored token: a database that is down shows at the insert.
  std::string token = store.GetTokenByDiscordId(discord).value;
  if (token.empty()) {
    Error inserted = store.InsertToken(discord, candidate.value);
    if (!inserted.ok()) {
      Log(inserted.message());
      w.WriteHeader(400);
      w.Write("Bad request");
      return;
    }
    token = candidate.value;
  }

  std::string answer;
  AppendJSONString(answer, token);
  answer.push_back('\n');
  w.Write(answer);
}
