#include "service/shared_state.h"

#include "openid/relying_party.h"
#include "service/no_op_discovery_cache.h"
#include "service/webhook.h"

namespace service {

mysql::Pool* db = nullptr;
std::string publicURL;
std::chrono::microseconds tokenLifetime{0};
std::string apiKey;
uint16_t listenPort = 0;
const PageTemplate* indexTemplate = nullptr;
std::string siteName;
openid::NonceStore* nonceStore = nullptr;
const openid::RelyingParty relyingParty;
NoOpDiscoveryCache discoveryCache;
discord::DiscordProfiles* discordProfiles = nullptr;
SteamDiscovery* steamDiscovery = nullptr;
Metrics* metrics = nullptr;
OutsideServices services;
Webhook webhook;

}  // namespace service
