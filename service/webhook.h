// The link webhook: tells the bot's own server the moment a member links or is unlinked, so that
// it need not poll the users API.
//
// An announcement is one POST to the configured URL. Its body is the compact JSON object
// {"event":"linked","discord_id":"…","friend_code":"…"} ("deleted" for an unlink, with the
// friend code that was stored), written by the service's JSON writer, without a line end. It
// carries three headers: Content-Type "application/json"; X-Friendlink-Timestamp, the Unix time
// in seconds when it was signed; and X-Friendlink-Signature, "sha256=" followed by the lower-case
// hex HMAC-SHA256, keyed with the secret, of the timestamp, ".", and the body's exact bytes. A
// receiver checks the signature over the bytes it got and that the timestamp is recent.
//
// SendLinkEvent waits until the receiver has answered, for at most kWebhookLimit for the whole
// exchange, on the awaiting coroutine's loop without blocking it. It goes through
// http::AsyncFetch, so the proxy variables apply; a redirect is never followed, as it would carry
// the signed event, or its signature on a GET, wherever the Location points: a 3xx answer is a
// failure like any other status outside 200 to 299. Nothing is queued, retried or sent from
// another loop. A failure is an error result of the kind Unavailable whose message is the
// client's own (name resolution, connection, the time limit) or "status N" for an answer outside
// 200 to 299; it never contains the secret. Deciding what a failure means, and logging it, is
// the caller's.
//
// Every function here may be called from coroutines on several loops at once; none keeps state
// between calls.
#ifndef FRIENDLINK_SERVICE_WEBHOOK_H_
#define FRIENDLINK_SERVICE_WEBHOOK_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace service {

class Metrics;

// Where announcements go and the key they are signed with; an empty url announces nothing.
struct Webhook {
  std::string url;
  std::string secret;
};

enum class LinkEvent { kLinked, kDeleted };

// The longest an announcement may take, connecting included.
inline constexpr std::chrono::milliseconds kWebhookLimit{3000};

// The body announcing event for discord_id and friend_code.
std::string LinkEventBody(LinkEvent event, std::string_view discord_id,
                          std::string_view friend_code);

// The lower-case hex HMAC-SHA256 of message keyed with key. Fails when OpenSSL cannot compute it
// (the digest unavailable, or a key longer than OpenSSL takes).
base::Result<std::string> HmacSha256Hex(std::string_view key, std::string_view message);

// The value of X-Friendlink-Signature for body sent with timestamp.
base::Result<std::string> WebhookSignature(std::string_view secret, std::string_view timestamp,
                                           std::string_view body);

// Announces event to webhook.url, signed now; succeeds at once, sending nothing, when the URL
// is empty. webhook and the texts must stay alive until the awaited call returns.
boost::asio::awaitable<base::Error> SendLinkEvent(const Webhook& webhook, LinkEvent event,
                                                  std::string_view discord_id,
                                                  std::string_view friend_code);

// SendLinkEvent for a handler whose answer and link do not depend on the announcement: an
// announcement sent is counted in metrics as delivered or failed, and a failure is
// logged as "Webhook failed: " and the quoted error; nothing else follows from it.
boost::asio::awaitable<void> AnnounceLinkEvent(const Webhook& webhook, Metrics& metrics,
                                               LinkEvent event, std::string_view discord_id,
                                               std::string_view friend_code);

}  // namespace service

#endif  // FRIENDLINK_SERVICE_WEBHOOK_H_
