#include "service/request_log.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/time_text.h"
#include "http/status_noting_writer.h"

namespace service {

namespace {

// "1.250ms" for 1250 microseconds.
std::string Milliseconds(std::chrono::microseconds duration) {
  const auto count = static_cast<unsigned long long>(duration.count());
  char fraction[4] = {'.'};
  base::PutPadded(fraction + 1, static_cast<unsigned>(count % 1000), 3);
  return std::to_string(count / 1000) + std::string(fraction, sizeof fraction) + "ms";
}

void LogRequest(const http::Request& r, int status, std::chrono::microseconds duration) {
  const std::string_view route = r.route.empty() ? std::string_view("-") : r.route;
  const std::string address = r.remote_address.to_string();
  base::Log(base::LogLevel::kInfo,
            "Request: " + r.method + " " + std::string(route) + " " + std::to_string(status) + " " +
                Milliseconds(duration) + " " + address,
            {.route = route,
             .method = r.method,
             .status = status,
             .duration_us = duration.count(),
             .remote_address = address});
}

boost::asio::awaitable<void> ServeLogged(const http::Handler& handler, http::ResponseWriter& w,
                                         http::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  http::StatusNotingWriter noting(w);
  co_await handler(noting, r);
  LogRequest(r, noting.status(),
             std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now() - start));
}

}  // namespace

http::Handler LoggingRequests(http::Handler handler) {
  return [inner = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
    return ServeLogged(inner, w, r);
  };
}

}  // namespace service
