#include "service/member_pages.h"

#include <boost/beast/http/field.hpp>

#include "http/replies.h"
#include "service/answers.h"
#include "service/handlers.h"
#include "service/shared_state.h"

namespace service {

namespace {

// How long a browser or client is asked to wait before it tries again after a database failure.

}  // namespace

void AnswerPage(http::ResponseWriter& w, const PageAnswer& answer) {
  w.WriteHeader(answer.status);
  // The template was checked at load; a failed execution still sends what it made.
  (void)indexTemplate->Execute(w, answer.notice, siteName);
}

void AnswerDatabaseOutagePage(http::ResponseWriter& w) {
  w.Header().set(boost::beast::http::field::retry_after, kDatabaseRetryAfterSeconds);
  AnswerPage(w, kDatabaseOutagePage);
}

boost::asio::awaitable<void> ShowHomePage(http::ResponseWriter& w, http::Request&) {
  AnswerPage(w, kHomePage);
  co_return;
}

boost::asio::awaitable<void> ShowNotFound(http::ResponseWriter& w, http::Request& r) {
  // Programs calling the API read the plain reply; only people get the page.
  if (r.path == "/api" || r.path.starts_with("/api/")) {
    http::NotFound(w);
    co_return;
  }
  AnswerPage(w, kPageNotFound);
}

}  // namespace service
