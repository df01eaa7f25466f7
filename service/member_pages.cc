#include "service/member_pages.h"

#include <boost/beast/http/field.hpp>

#include "http/replies.h"
#include "service/answers.h"
#include "service/handlers.h"
#include "service/service.h"

namespace service {

void AnswerPage(const Service& service, http::ResponseWriter& w, const PageAnswer& answer) {
  w.WriteHeader(answer.status);
  // The template was checked at load; a failed execution still sends what it made.
  (void)service.page_template->Execute(w, answer.notice, service.site_name);
}

void AnswerDatabaseOutagePage(const Service& service, http::ResponseWriter& w) {
  w.Header().set(boost::beast::http::field::retry_after, kDatabaseRetryAfterSeconds);
  AnswerPage(service, w, kDatabaseOutagePage);
}

boost::asio::awaitable<void> ShowHomePage(const Service& service, http::ResponseWriter& w,
                                          http::Request&) {
  AnswerPage(service, w, kHomePage);
  co_return;
}

boost::asio::awaitable<void> ShowNotFound(const Service& service, http::ResponseWriter& w,
                                          http::Request& r) {
  // Programs calling the API read the plain reply; only people get the page.
  if (r.path == "/api" || r.path.starts_with("/api/")) {
    http::NotFound(w);
    co_return;
  }
  AnswerPage(service, w, kPageNotFound);
}

}  // namespace service
