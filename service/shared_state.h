// The process-wide values of the service.
//
// Start-up sets every one of them before the listener opens; afterwards they are only read, so
// request handlers use them without a lock. The nonce store changes on every sign-in (in memory
// under its own lock, or in the database), the Discord profiles on landing page views and Steam's
// discovered provider when it is discovered again, each under its own lock; the metrics count
// without one. The listen port alone is set as the listener opens, before any event loop runs.
#ifndef FRIENDLINK_SERVICE_SHARED_STATE_H_
#define FRIENDLINK_SERVICE_SHARED_STATE_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "service/callback_checks.h"

namespace discord {
class DiscordProfiles;
}

namespace mysql {
class Pool;
}

namespace openid {
class NonceStore;
class RelyingParty;
}  // namespace openid

namespace service {

class PageTemplate;
class NoOpDiscoveryCache;
class Metrics;
class SteamDiscovery;
struct Webhook;

// The MySQL session pool: the link store, the database nonce store and the health check use it.
extern mysql::Pool* db;
// The site's origin as browsers reach it, "http://HOST[:PORT]" or "https://HOST[:PORT]", without
// a trailing "/": the OpenID realm, return address and callback URL are formed from it, and the
// token cookie is marked Secure when it is https.
extern std::string publicURL;
// How long a link token stays valid after it is issued; zero for no limit.
extern std::chrono::microseconds tokenLifetime;
// The key the bot's routes and the users API require as a Bearer token; empty when they require
// none.
extern std::string apiKey;
// The port the listener is bound to, which the bot's routes accept in "localhost:PORT"; 0 until
// the listener is open.
extern uint16_t listenPort;
// The parsed page template.
extern const PageTemplate* indexTemplate;
// The community's name, shown in every page's title and heading; empty for none.
extern std::string siteName;
// The OpenID nonce store: in memory, or in the database for several instances.
extern openid::NonceStore* nonceStore;
// The OpenID relying party of the Steam sign-in. It keeps no per-request state, so one instance
// serves every worker.
extern const openid::RelyingParty relyingParty;
// The one discovery cache handed to the relying party.
extern NoOpDiscoveryCache discoveryCache;
// The landing page's Discord lookups: recent profiles, the requests under way, the pauses and
// the budget of requests a second.
extern discord::DiscordProfiles* discordProfiles;
// Where "/discover" sends members: Steam Community's provider, discovered now and then.
extern SteamDiscovery* steamDiscovery;
// What the service counts for Prometheus; counting takes no lock.
extern Metrics* metrics;

// Where the outside services live; defaults are the real ones, tests point them at stand-ins.
struct OutsideServices {
  std::string discord_cdn;   // Discord's image CDN origin
  std::string site;          // where the placeholder avatar is served; empty for Discord's own
  std::string steam_openid;  // Steam Community's OpenID provider identifier
  SteamCommunity steam;      // Steam Community as the sign-in callback checks it
};
extern OutsideServices services;

// Where links and unlinks are announced; its URL is empty when nothing is to be sent.
extern Webhook webhook;

}  // namespace service

#endif  // FRIENDLINK_SERVICE_SHARED_STATE_H_
