// The service's settings, read once at start from "./config.yaml".
//
// The file holds one YAML document whose top-level key "config" maps the setting names to their
// values. Decoding is lenient: only the first document counts; an empty file, a file of comments
// or a null document or "config" leaves every field empty; unknown keys are ignored; keys match
// exactly, letter case included; every scalar is taken as the text it was written as (8383 reads
// "8383", a boolean word stays that word, a null reads as empty text); of two equal keys in one
// mapping the later one wins. A mapping or list where text is expected, or a document or
// "config" value that is neither a mapping nor null, is a type error: the rest is still decoded,
// then all type errors are reported in one error of the form
//
//   yaml: unmarshal errors:
//     line 4: a list where text is expected
//
// with one line per value: what was found ("a mapping", "a list", or a scalar's kind and text,
// as in "the integer `8383`") and what was expected there.
//
// A syntax error reads "yaml: line N: <reason>", followed by what was being read and from which
// line, as in "(while scanning a quoted scalar from line 2)"; one in the text's encoding reads
// "yaml: <reason>". A quoted scalar left open, a byte that is not part of valid UTF-8, an alias
// to an anchor not defined before it and collections nested more than 1000 deep are syntax
// errors too. The seven service fields are not validated. The five outside-service addresses
// default to the real services when missing or empty, except SITE_URL, which then stays empty;
// one that is given must be an absolute http or https URL, otherwise decoding fails with
// "config: KEY: not an absolute http or https URL: \"VALUE\"", or, for one carrying a user name
// or password, with "config: KEY: user information is not allowed in the URL: \"VALUE\"" (the
// value shown without its user information; base/user_info.h).
//
// PUBLIC_URL, the site's origin as browsers see it, may be left out (see PublicOrigin). One that
// is given must be http://HOST[:PORT] or https://HOST[:PORT]: a host name or IP address, a port
// from 1 to 65535, no user information, path, query or fragment. A single "/" after it is
// dropped, the scheme and host are brought to lower case and the port to its plain number.
// Anything else fails decoding with "config: PUBLIC_URL: REASON; expected http://HOST[:PORT] or
// https://HOST[:PORT]: \"VALUE\"", the value shown without its user information.
//
// TOKEN_LIFETIME, when given, must be a duration as ParseDuration (base/duration.h) reads it, zero
// or positive; otherwise decoding fails with "config: TOKEN_LIFETIME: " and the parser's error, or
// with "config: TOKEN_LIFETIME: negative duration \"VALUE\"".
//
// LINK_WEBHOOK_URL is optional; when it is given it must be an absolute http or https URL and
// LINK_WEBHOOK_SECRET must be given too. The errors name the key and never the value, as a
// receiver's address may carry a credential of its own: "config: LINK_WEBHOOK_URL: not an
// absolute http or https URL" and "config: LINK_WEBHOOK_SECRET: required when LINK_WEBHOOK_URL
// is set".
//
// NONCE_STORE, where the OpenID nonces of accepted sign-ins are kept, is "memory" (the default,
// also when empty) or "database"; anything else fails decoding with
// "config: NONCE_STORE: expected memory or database: \"VALUE\"".
//
// DISCORD_LOOKUPS_PER_SECOND, when given, must be a whole number in decimal digits from 0 to
// kMaxDiscordLookupsPerSecond; otherwise decoding fails with
// "config: DISCORD_LOOKUPS_PER_SECOND: expected a whole number from 0 to 10000: \"VALUE\"".
// DATABASE_TIMEOUT, how long one database operation may take, is 5 seconds when missing or empty;
// one that is given must be a duration as ParseDuration reads it, more than zero, and is rounded
// up to whole milliseconds; otherwise decoding fails with "config: DATABASE_TIMEOUT: " and the
// parser's error, or with "config: DATABASE_TIMEOUT: must be more than zero: \"VALUE\"".
// REQUEST_BUFFER_LIMIT, when given, is a positive number of bytes, written plain or with one of
// the suffixes KiB, MiB and GiB ("268435456", "256MiB", "256 MiB"); otherwise decoding fails with
// "config: REQUEST_BUFFER_LIMIT: expected a positive byte count such as 268435456, 512KiB,
// 256MiB or 1GiB: \"VALUE\"".
//
// LOG_FORMAT, the form of the log's entries, is "text" (the default, also when empty) or "json";
// LOG_REQUESTS, whether each request is logged, is "true" or "false" (the default, also when
// empty). Anything else fails decoding with "config: LOG_FORMAT: expected text or json: \"VALUE\""
// or "config: LOG_REQUESTS: expected true or false: \"VALUE\"".
//
// Every key can also come from the environment, which wins over the file: FRIENDLINK_<KEY> holds
// the value, or FRIENDLINK_<KEY>_FILE names a file (relative to the working directory or
// absolute) whose content, less one trailing line feed, is the value, for systemd credentials and
// container secrets. The value is taken as plain text, without YAML decoding, and checked like
// one from the file. A variable that is empty counts as not set. Setting both variables of one
// key fails with "config: FRIENDLINK_<KEY> and FRIENDLINK_<KEY>_FILE are both set; set only one";
// a file that cannot be read, or holds more than 64 KiB, fails with
// "config: FRIENDLINK_<KEY>_FILE: " and the read error, which names the file. Other variables
// beginning FRIENDLINK_ are ignored.
//
// API_KEY, when given, must consist of visible ASCII characters (no spaces or control
// characters), as it has to be sent as it stands in an Authorization header; otherwise decoding
// fails with an error that does not show the value. No error shows the value of a secret
// (MYSQL_PASS, DISCORD_TOKEN, API_KEY, LINK_WEBHOOK_SECRET).
//
// All functions are pure apart from reading the named files, and safe to call from any thread.
#ifndef FRIENDLINK_SERVICE_CONFIG_H_
#define FRIENDLINK_SERVICE_CONFIG_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"
#include "http/request_budget.h"

namespace service {

struct Config {
  std::string MYSQL_DB;
  std::string MYSQL_USER;
  std::string MYSQL_PASS;
  std::string MYSQL_HOST;
  std::string DOMAIN;
  std::string PORT;
  std::string DISCORD_TOKEN;

  // Origins of the outside services; tests point them at local stand-ins.
  std::string DISCORD_API_URL = "https://discord.com";
  std::string DISCORD_CDN_URL = "https://cdn.discordapp.com";
  // Where the placeholder avatar is served; empty for Discord's own default avatars.
  std::string SITE_URL;
  std::string STEAM_OPENID_URL = "https://steamcommunity.com/openid";
  std::string STEAM_OP_ENDPOINT = "https://steamcommunity.com/openid/login";

  // The site's origin as browsers see it; empty when not given.
  std::string PUBLIC_URL;
  // The key the bot's routes and the users API require as "Authorization: Bearer <key>"; empty
  // when they require none.
  std::string API_KEY;
  // How long a link token stays valid after it is issued, as a duration such as "30m"; empty or
  // zero for no limit. Decoding sets token_lifetime from it, rounded up to whole microseconds.
  std::string TOKEN_LIFETIME;
  std::chrono::microseconds token_lifetime{0};
  // Where a member's link or unlink is announced, and the key its announcements are signed with;
  // an empty URL announces nothing.
  std::string LINK_WEBHOOK_URL;
  std::string LINK_WEBHOOK_SECRET;
  // Where accepted OpenID nonces are kept: "memory" (empty counts as that) for one instance, or
  // "database" for several instances sharing one database.
  std::string NONCE_STORE;
  // How many event loops serve connections, a number from 1 to 1024; empty for one per CPU the
  // process may use. Decoding sets event_loops from it, 0 when empty.
  std::string EVENT_LOOPS;
  size_t event_loops = 0;
  // The most requests the landing page sends to Discord in any one second, across the process,
  // as a whole number; empty for kDefaultDiscordLookupsPerSecond, 0 for no limit. Decoding sets
  // discord_lookups_per_second from it.
  std::string DISCORD_LOOKUPS_PER_SECOND;
  size_t discord_lookups_per_second = kDefaultDiscordLookupsPerSecond;

  // Below the 50 requests a second Discord allows a bot, leaving the rest to the bot itself.
  static constexpr size_t kDefaultDiscordLookupsPerSecond = 20;
  static constexpr size_t kMaxDiscordLookupsPerSecond = 10000;
  // How long one database operation may take at most, as a duration such as "5s"; empty for the
  // default. Decoding sets database_timeout from it.
  std::string DATABASE_TIMEOUT;
  std::chrono::milliseconds database_timeout = std::chrono::seconds(5);
  // The most all connections together may hold for requests not yet answered, as a byte count
  // such as "256MiB"; empty for the default. Decoding sets request_buffer_limit from it.
  std::string REQUEST_BUFFER_LIMIT;
  size_t request_buffer_limit = http::kDefaultRequestBufferLimit;

  // The form of the log's entries: "text" (empty counts as that) or "json", one JSON object a
  // line for a log pipeline. Decoding sets log_format from it.
  std::string LOG_FORMAT;
  base::LogFormat log_format = base::LogFormat::kText;
  // "true" to log every request served, "false" (empty counts as that) not to. Decoding sets
  // log_requests from it.
  std::string LOG_REQUESTS;
  bool log_requests = false;
  // The community's name, shown in the pages' title and heading; empty for none.
  std::string SITE_NAME;

  // Equal iff every key's text and every value decoded from them are.
  friend bool operator==(const Config&, const Config&) = default;
};

// A key of the "config" mapping, the field it fills, and its meaning in one line for --help.
struct ConfigKey {
  std::string_view key;
  std::string Config::*field;
  std::string_view help;
};

// Every key, in field order.
inline constexpr std::array<ConfigKey, 25> kConfigKeys = {{
    {"MYSQL_DB", &Config::MYSQL_DB, "database name"},
    {"MYSQL_USER", &Config::MYSQL_USER, "database user"},
    {"MYSQL_PASS", &Config::MYSQL_PASS, "the database user's password"},
    {"MYSQL_HOST", &Config::MYSQL_HOST,
     "database server, host or host:port (port 3306 when left out; empty: 127.0.0.1)"},
    {"DOMAIN", &Config::DOMAIN,
     "the public host (and port) browsers use, over http unless PUBLIC_URL is set"},
    {"PORT", &Config::PORT, "listen address, host:port (an empty host listens on every address)"},
    {"DISCORD_TOKEN", &Config::DISCORD_TOKEN, "the Discord bot's token"},
    {"DISCORD_API_URL", &Config::DISCORD_API_URL,
     "Discord's REST API origin (default https://discord.com)"},
    {"DISCORD_CDN_URL", &Config::DISCORD_CDN_URL,
     "Discord's image CDN origin (default https://cdn.discordapp.com)"},
    {"SITE_URL", &Config::SITE_URL,
     "where /assets/empty-avatar.png is served (default: none, Discord's default avatars)"},
    {"STEAM_OPENID_URL", &Config::STEAM_OPENID_URL,
     "Steam Community's OpenID identifier (default https://steamcommunity.com/openid)"},
    {"STEAM_OP_ENDPOINT", &Config::STEAM_OP_ENDPOINT,
     "Steam Community's OP endpoint (default https://steamcommunity.com/openid/login)"},
    {"PUBLIC_URL", &Config::PUBLIC_URL,
     "the site's origin as browsers see it, http(s)://HOST[:PORT] (default http://DOMAIN)"},
    {"API_KEY", &Config::API_KEY,
     "Bearer token the bot's routes and the users API require (default: none required)"},
    {"TOKEN_LIFETIME", &Config::TOKEN_LIFETIME,
     "how long a link token stays valid, such as 30m, 2h or 1h30m (default: no limit)"},
    {"LINK_WEBHOOK_URL", &Config::LINK_WEBHOOK_URL,
     "optional, http or https URL that gets a signed POST when a member links or is unlinked"},
    {"LINK_WEBHOOK_SECRET", &Config::LINK_WEBHOOK_SECRET,
     "the key of the webhook's HMAC-SHA256 signature (required with LINK_WEBHOOK_URL)"},
    {"NONCE_STORE", &Config::NONCE_STORE,
     "where sign-in nonces are kept: memory (default) or database, for several instances"},
    {"EVENT_LOOPS", &Config::EVENT_LOOPS,
     "how many event loops serve connections (default: one per CPU the CPU quota grants)"},
    {"DISCORD_LOOKUPS_PER_SECOND", &Config::DISCORD_LOOKUPS_PER_SECOND,
     "the most requests to Discord a second, across the process (default 20; 0: no limit)"},
    {"DATABASE_TIMEOUT", &Config::DATABASE_TIMEOUT,
     "how long one database operation may take, such as 5s or 500ms (default 5s)"},
    {"REQUEST_BUFFER_LIMIT", &Config::REQUEST_BUFFER_LIMIT,
     "most bytes held for unanswered requests, such as 512MiB (default 256MiB); beyond: 503"},
    {"LOG_FORMAT", &Config::LOG_FORMAT,
     "the log's form: text (default), or json for one JSON object a line"},
    {"LOG_REQUESTS", &Config::LOG_REQUESTS,
     "true to log each request: method, route, status, duration, address (default false)"},
    {"SITE_NAME", &Config::SITE_NAME,
     "the community's name, in the title and heading of the members' pages (default: none)"},
}};

// The fields that name an outside service: defaulted when empty, checked when given.
inline constexpr std::array<std::string Config::*, 5> kServiceURLFields = {
    &Config::DISCORD_API_URL, &Config::DISCORD_CDN_URL, &Config::SITE_URL,
    &Config::STEAM_OPENID_URL, &Config::STEAM_OP_ENDPOINT};

// The whole configuration file: the settings sit under the key "config".
struct YAMLFile {
  Config config;
};

// Environment variables by name.
using EnvironmentVariables = std::map<std::string, std::string, std::less<>>;

// The variables of this process whose names begin "FRIENDLINK_".
EnvironmentVariables ProcessEnvironment();

// Decodes yaml_text by the rules above, then takes the values that environment sets. On a type
// error the value holds what could be decoded.
base::Result<Config> DecodeConfig(std::string_view yaml_text,
                                  const EnvironmentVariables& environment = {});

// Reads the file at path and decodes it with environment. A file that cannot be read gives an
// error naming the operation and the path, such as "open ./config.yaml: no such file or
// directory" or "read ./config.yaml: is a directory".
base::Result<Config> ReadConfigFile(const std::string& path,
                                    const EnvironmentVariables& environment = {});

// ReadConfigFile("./config.yaml", ProcessEnvironment()).
base::Result<Config> ReadConfig();

// The site's origin: PUBLIC_URL as decoded, or "http://" followed by DOMAIN as it stands when
// PUBLIC_URL is not given, so that a configuration without it keeps the addresses it always had.
std::string PublicOrigin(const Config& config);

}  // namespace service

#endif  // FRIENDLINK_SERVICE_CONFIG_H_
