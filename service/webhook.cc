#include "service/webhook.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <climits>
#include <string>
#include <utility>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "http/client.h"
#include "service/metrics.h"

namespace service {

namespace {

// Answers longer than this are cut off; only their status matters.
constexpr size_t kAnswerBytesKept = 4096;

std::string_view EventName(LinkEvent event) {
  return event == LinkEvent::kLinked ? "linked" : "deleted";
}

std::string UnixSecondsNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

std::string LinkEventBody(LinkEvent event, std::string_view discord_id,
                          std::string_view friend_code) {
  base::JSONWriter json;
  json.BeginObject();
  json.Key("event");
  json.String(EventName(event));
  json.Key("discord_id");
  json.String(discord_id);
  json.Key("friend_code");
  json.String(friend_code);
  json.EndObject();
  return json.TakeText();
}

base::Result<std::string> HmacSha256Hex(std::string_view key, std::string_view message) {
  if (key.size() > INT_MAX) return {"", base::Error::Failure("hmac-sha256: key too long")};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int digest_size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
           &digest_size) == nullptr) {
    ERR_clear_error();
    return {"", base::Error::Failure("hmac-sha256: the digest is not available")};
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < digest_size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return {std::move(hex), base::Error()};
}

base::Result<std::string> WebhookSignature(std::string_view secret, std::string_view timestamp,
                                           std::string_view body) {
  std::string signed_text(timestamp);
  signed_text.push_back('.');
  signed_text.append(body);
  base::Result<std::string> mac = HmacSha256Hex(secret, signed_text);
  if (!mac.ok()) return mac;
  return {"sha256=" + mac.value, base::Error()};
}

boost::asio::awaitable<base::Error> SendLinkEvent(const Webhook& webhook, LinkEvent event,
                                                  std::string_view discord_id,
                                                  std::string_view friend_code) {
  if (webhook.url.empty()) co_return base::Error();

  http::ClientRequest request;
  request.method = "POST";
  request.url = webhook.url;
  request.body = LinkEventBody(event, discord_id, friend_code);
  const std::string timestamp = UnixSecondsNow();
  base::Result<std::string> signature = WebhookSignature(webhook.secret, timestamp, request.body);
  if (!signature.ok()) co_return signature.error;
  request.headers = {{"Content-Type", "application/json"},
                     {"X-Friendlink-Timestamp", timestamp},
                     {"X-Friendlink-Signature", signature.value}};
  request.timeout = kWebhookLimit;
  request.max_body_bytes = kAnswerBytesKept;
  request.follow_redirects = false;

  base::Result<http::ClientResponse> answer = co_await http::AsyncFetch(request);
  if (!answer.ok()) co_return base::Error::Unavailable(answer.error.message());
  if (answer.value.status < 200 || answer.value.status > 299) {
    co_return base::Error::Unavailable("status " + std::to_string(answer.value.status));
  }
  co_return base::Error();
}

boost::asio::awaitable<void> AnnounceLinkEvent(const Webhook& webhook, Metrics& metrics,
                                               LinkEvent event, std::string_view discord_id,
                                               std::string_view friend_code) {
  if (webhook.url.empty()) co_return;
  base::Error announced = co_await SendLinkEvent(webhook, event, discord_id, friend_code);
  metrics.CountWebhook(announced.ok() ? WebhookOutcome::kDelivered : WebhookOutcome::kFailed);
  if (!announced.ok()) {
    base::Log(base::LogLevel::kError, "Webhook failed: " + base::Quote(announced.message()),
              {.discord_id = discord_id, .error = announced.message()});
  }
}

}  // namespace service
