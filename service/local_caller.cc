#include "service/local_caller.h"

#include <string_view>

namespace service {

namespace {

// The only Host value the bot uses; fixed, whatever address the service listens on.
constexpr std::string_view kLocalHost = "localhost:8383";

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

bool IsLocalCaller(const http::Request& r) {
  return r.host == kLocalHost && IsLoopback(r.remote_address);
}

bool ComesFromLoopback(const http::Request& r) { return IsLoopback(r.remote_address); }

}  // namespace service
