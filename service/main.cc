// Start-up: answers --help and --version, loads the page template and the configuration (from
// config.yaml and the environment), opens the database pool, and serves the route table until
// the server fails or SIGTERM or SIGINT stops it.
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/cpu_limit.h"
#include "base/log.h"
#include "discord/discord_profiles.h"
#include "http/server.h"
#include "links/database_nonce_store.h"
#include "mysql/pool.h"
#include "openid/nonce_store.h"
#include "service/callback_checks.h"
#include "service/command_line.h"
#include "service/config.h"
#include "service/database_settings.h"
#include "service/metrics.h"
#include "service/no_op_discovery_cache.h"
#include "service/page_template.h"
#include "service/process_setup.h"
#include "service/request_log.h"
#include "service/routes.h"
#include "service/service.h"
#include "service/steam_discovery.h"
#include "service/webhook.h"

namespace service {
namespace {

// The page template, in the working folder.
constexpr char kTemplatePath[] = "./index.html";

// Pings the database on an event loop of its own, before the server's loops exist, within the
// pool's time limit.
base::Error PingDatabase(mysql::Pool& pool) {
  boost::asio::io_context loop;
  std::future<base::Error> pinged =
      boost::asio::co_spawn(loop, pool.AsyncPing(), boost::asio::use_future);
  loop.run();
  return pinged.get();
}

// The line that tells the operator what now serves: the build, the address, the loops, and which
// options are on. It names no secret.
std::string StartLine(const Config& config, size_t event_loops) {
  std::string line =
      BuildName() + " serving " + (config.PORT.empty() ? std::string(":http") : config.PORT) +
      " with " + std::to_string(event_loops) + (event_loops == 1 ? " event loop" : " event loops");
  line += "; public URL " + PublicOrigin(config);
  line += ", API key " + std::string(config.API_KEY.empty() ? "off" : "on");
  line += ", token lifetime " + (config.TOKEN_LIFETIME.empty() || config.token_lifetime.count() == 0
                                     ? std::string("off")
                                     : config.TOKEN_LIFETIME);
  line += ", webhook " + std::string(config.LINK_WEBHOOK_URL.empty() ? "off" : "on");
  line +=
      ", nonce store " + (config.NONCE_STORE.empty() ? std::string("memory") : config.NONCE_STORE);
  return line;
}

// The service's whole life: start-up, then serving until the server fails or a signal stops it.
int Run(int argc, char** argv) {
  // --help, --version and a wrong command line are answered before any file is read.
  if (std::optional<int> status = AnswerCommandLine(argc, argv)) return *status;
  PrepareProcess();
  StopOnSignals();

  Service service;
  base::Result<std::unique_ptr<PageTemplate>> page = PageTemplate::Load(kTemplatePath);
  if (!page.ok()) base::LogAndExit(2, base::LogLevel::kFatal, page.error.message());
  service.page_template = page.value.get();

  base::Result<Config> config = ReadConfig();
  if (!config.ok()) base::Fatal(config.error.message());
  base::SetLogFormat(config.value.log_format);
  service.public_url = PublicOrigin(config.value);
  service.token_lifetime = config.value.token_lifetime;
  service.site_name = config.value.SITE_NAME;
  service.outside = OutsideServices{
      config.value.DISCORD_CDN_URL, config.value.SITE_URL, config.value.STEAM_OPENID_URL,
      SteamCommunityOf(config.value.STEAM_OP_ENDPOINT, config.value.STEAM_OPENID_URL)};
  service.webhook = Webhook{config.value.LINK_WEBHOOK_URL, config.value.LINK_WEBHOOK_SECRET};

  base::Result<mysql::ConnectionSettings> settings = DatabaseSettings(config.value);
  if (!settings.ok()) base::Fatal(settings.error.message());
  base::Result<std::unique_ptr<mysql::Pool>> pool =
      mysql::Pool::Open(settings.value, config.value.database_timeout);
  if (!pool.ok()) base::Fatal(pool.error.message());
  service.pool = pool.value.get();
  base::Error ping = PingDatabase(*service.pool);
  if (!ping.ok()) base::Fatal(ping.message());
  base::Log("Database connection established");

  // One instance can keep its nonces itself; instances that share the database must share them.
  std::unique_ptr<openid::NonceStore> nonces;
  if (config.value.NONCE_STORE == "database") {
    nonces = std::make_unique<links::DatabaseNonceStore>(*service.pool);
  } else {
    nonces = std::make_unique<openid::MemoryNonceStore>();
  }
  service.nonce_store = nonces.get();
  NoOpDiscoveryCache discovery_cache;
  service.discovery_cache = &discovery_cache;

  service.api_key = config.value.API_KEY;
  discord::DiscordProfiles profiles(
      discord::DiscordBot{config.value.DISCORD_API_URL, "Bot " + config.value.DISCORD_TOKEN,
                          discord::DiscordUserAgent(service.public_url)},
      config.value.discord_lookups_per_second);
  service.discord_profiles = &profiles;
  SteamDiscovery steam_discovery(service.outside.steam_openid, service.outside.steam.op_endpoint);
  service.steam_discovery = &steam_discovery;
  Metrics metrics(RoutePatterns(), *service.pool, profiles);
  service.metrics = &metrics;

  const http::Router router = BuildRouter(service);
  const size_t event_loops =
      config.value.event_loops != 0 ? config.value.event_loops : base::UsableCpus();
  http::ServeOptions options;
  options.event_loops = event_loops;
  options.buffer_limit = config.value.request_buffer_limit;
  const std::string start_line = StartLine(config.value, event_loops);
  options.on_listening = [&service, &start_line](uint16_t port) {
    service.listen_port = port;
    base::Log(start_line);
  };
  http::Handler handler = [&router, &metrics](http::ResponseWriter& w, http::Request& r) {
    return ServeCounted(router, metrics, w, r);
  };
  if (config.value.log_requests) handler = LoggingRequests(std::move(handler));
  base::Error served = http::ListenAndServe(config.value.PORT, handler, options);
  service.pool->Close();
  base::Fatal(served.message());
}

}  // namespace
}  // namespace service

int main(int argc, char** argv) { return service::Run(argc, argv); }
