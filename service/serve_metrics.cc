// ServeMetrics: the service's metrics, for a Prometheus server on this host.
#include "service/answers.h"
#include "service/api_key.h"
#include "service/handlers.h"
#include "service/local_caller.h"
#include "service/metrics.h"
#include "service/service.h"

namespace service {

boost::asio::awaitable<void> ServeMetrics(const Service& service, http::ResponseWriter& w,
                                          http::Request& r) {
  // Behind a proxy every request comes from loopback: the proxy must keep this path closed.
  if (!ComesFromLoopback(r)) {
    Answer(w, kUnauthorized);
    co_return;
  }
  if (!CarriesAPIKey(r, service.api_key)) {
    RefuseWithoutAPIKey(w);
    co_return;
  }

  w.Header().set(boost::beast::http::field::content_type, Metrics::kContentType);
  w.WriteOwned(service.metrics->Scrape());
}

}  // namespace service
