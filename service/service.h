// The service: the values every handler reads, built once at start-up and owned by main.
//
// Start-up fills every field before the listener opens, and keeps alive every object a pointer
// names until the server has stopped; afterwards handlers only read the fields, so they use them
// without a lock. The objects named change under their own rules: the nonce store on every sign-in
// (in memory under its own lock, or in the database), the Discord profiles on landing page views
// and Steam's discovered provider when it is discovered again, each under its own lock; the
// metrics count without one. The listen port alone is set as the listener opens, before any event
// loop runs.
#ifndef FRIENDLINK_SERVICE_SERVICE_H_
#define FRIENDLINK_SERVICE_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "openid/relying_party.h"
#include "service/callback_checks.h"
#include "service/webhook.h"

namespace discord {
class DiscordProfiles;
}

namespace mysql {
class Pool;
}

namespace openid {
class DiscoveryCache;
class NonceStore;
}  // namespace openid

namespace service {

class PageTemplate;
class Metrics;
class SteamDiscovery;

// Where the outside services live; defaults are the real ones, tests point them at stand-ins.
struct OutsideServices {
  std::string discord_cdn;   // Discord's image CDN origin
  std::string site;          // where the placeholder avatar is served; empty for Discord's own
  std::string steam_openid;  // Steam Community's OpenID provider identifier
  SteamCommunity steam;      // Steam Community as the sign-in callback checks it
};

struct Service {
  // The MySQL session pool: the link store, the database nonce store and the health check use it.
  mysql::Pool* pool = nullptr;
  // The site's origin as browsers reach it, "http://HOST[:PORT]" or "https://HOST[:PORT]",
  // without a trailing "/": the OpenID realm, return address and callback URL are formed from it,
  // and the token cookie is marked Secure when it is https.
  std::string public_url;
  // How long a link token stays valid after it is issued; zero for no limit.
  std::chrono::microseconds token_lifetime{0};
  // The key the bot's routes, the users API and the metrics require as a Bearer token; empty when
  // they require none.
  std::string api_key;
  // The port the listener is bound to, which the bot's routes accept in "localhost:PORT"; 0 until
  // the listener is open.
  uint16_t listen_port = 0;
  // The parsed page template.
  const PageTemplate* page_template = nullptr;
  // The community's name, shown in every page's title and heading; empty for none.
  std::string site_name;
  // The OpenID nonce store: in memory, or in the database for several instances.
  openid::NonceStore* nonce_store = nullptr;
  // The OpenID relying party of the Steam sign-in. It keeps no per-request state, so one instance
  // serves every worker.
  openid::RelyingParty relying_party;
  // The one discovery cache handed to the relying party.
  openid::DiscoveryCache* discovery_cache = nullptr;
  // The landing page's Discord lookups: recent profiles, the requests under way, the pauses and
  // the budget of requests a second.
  discord::DiscordProfiles* discord_profiles = nullptr;
  // Where "/discover" sends members: Steam Community's provider, discovered now and then.
  SteamDiscovery* steam_discovery = nullptr;
  // What the service counts for Prometheus; counting takes no lock.
  Metrics* metrics = nullptr;
  OutsideServices outside;
  // Where links and unlinks are announced; its URL is empty when nothing is to be sent.
  Webhook webhook;
};

}  // namespace service

#endif  // FRIENDLINK_SERVICE_SERVICE_H_
