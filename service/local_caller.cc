#include "service/local_caller.h"

#include <string>
#include <string_view>

namespace service {

namespace {

// The Host value the bot has always used, whatever address the service listens on.
constexpr std::string_view kBotHost = "localhost:8383";
constexpr std::string_view kLocalName = "localhost";
// The port a client leaves out of an http Host value.
constexpr uint16_t kDefaultHTTPPort = 80;

bool NamesBotHost(std::string_view host, uint16_t listen_port) {
  if (host == kBotHost) return true;
  if (listen_port == 0) return false;
  if (listen_port == kDefaultHTTPPort && host == kLocalName) return true;
  return host == std::string(kLocalName) + ":" + std::to_string(listen_port);
}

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

}  // namespace

bool IsLocalCaller(const http::Request& r, uint16_t listen_port) {
  return NamesBotHost(r.host, listen_port) && IsLoopback(r.remote_address);
}

bool ComesFromLoopback(const http::Request& r) { return IsLoopback(r.remote_address); }

}  // namespace service
