// CheckHealth: whether the service can reach its database, for supervisors and load balancers.
#include <chrono>

#include "mysql/pool.h"
#include "service/answers.h"
#include "service/handlers.h"
#include "service/service.h"

namespace service {

namespace {

constexpr std::chrono::milliseconds kPingLimit = std::chrono::seconds(2);

}  // namespace

boost::asio::awaitable<void> CheckHealth(const Service& service, http::ResponseWriter& w,
                                         http::Request&) {
  // Probes come often, so a failure is answered but not logged.
  base::Error ping = co_await service.pool->AsyncPing(kPingLimit);
  if (!ping.ok()) {
    Answer(w, kDatabaseUnavailable);
    co_return;
  }

  w.Write("ok\n");
}

}  // namespace service
