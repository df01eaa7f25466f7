#include "service/request_log.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/time_text.h"

namespace service {

namespace {

// A writer that passes everything on to another, and notes the status the answer goes out with.
class StatusNoting final : public http::ResponseWriter {
 public:
  explicit StatusNoting(http::ResponseWriter& writer) : writer_(writer) {}

  boost::beast::http::fields& Header() override { return writer_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    writer_.WriteHeader(status);
  }
  void Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    writer_.Write(bytes);
  }
  void WriteOwned(std::string bytes) override {
    if (status_ == 0) status_ = 200;
    writer_.WriteOwned(std::move(bytes));
  }

  // The status of the answer: 200 also for a handler that wrote nothing.
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  http::ResponseWriter& writer_;
  int status_ = 0;
};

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
  StatusNoting noting(w);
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
