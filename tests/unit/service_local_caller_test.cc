#include "service/local_caller.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace service {

namespace {

http::Request From(const std::string& host, const char* remote_address) {
  http::Request r;
  r.host = host;
  r.remote_address = boost::asio::ip::make_address(remote_address);
  return r;
}

TEST(IsLocalCallerTest, HostNamesLocalhostWithTheBotsPortOrTheListenPort) {
  struct Case {
    const char* host;
    uint16_t listen_port;
    bool local;
  } cases[] = {
      {"localhost:8383", 8383, true},
      {"localhost:8383", 28383, true},
      {"localhost:28383", 28383, true},
      {"localhost:28383", 8383, false},
      {"localhost:28384", 28383, false},
      {"localhost:028383", 28383, false},
      {"localhost:28383 ", 28383, false},
      {"LOCALHOST:28383", 28383, false},
      {"127.0.0.1:28383", 28383, false},
      {"[::1]:28383", 28383, false},
      {"evil.example:28383", 28383, false},
      {"localhost.evil.example:28383", 28383, false},
      {"localhost", 28383, false},
      {"localhost:", 28383, false},
      // Port 0: the listen port is not known, so only the bot's own Host value passes.
      {"localhost:8383", 0, true},
      {"localhost:0", 0, false},
      {"localhost", 0, false},
      // Clients leave the default port out of the Host value.
      {"localhost", 80, true},
      {"localhost:80", 80, true},
      {"localhost", 8383, false},
      {"localhost:80", 8383, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.host) + " on port " + std::to_string(row.listen_port));
    EXPECT_EQ(IsLocalCaller(From(row.host, "127.0.0.1"), row.listen_port), row.local);
  }
}

TEST(IsLocalCallerTest, RemoteAddressMustBeLoopback) {
  struct Case {
    const char* remote_address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true}, {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},   {"::ffff:10.0.0.1", false},
      {"fe80::1", false},         {"::", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.remote_address);
    for (const char* host : {"localhost:8383", "localhost:28383"}) {
      EXPECT_EQ(IsLocalCaller(From(host, row.remote_address), 28383), row.local) << host;
    }
  }
}

}  // namespace

}  // namespace service
