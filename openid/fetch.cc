#include "openid/fetch.h"

#include <string>

#include "base/user_info.h"

namespace openid {

Deadline DeadlineFromNow() { return std::chrono::steady_clock::now() + kTimeLimit; }

boost::asio::awaitable<base::Result<http::ClientResponse>> Send(const FetchFunction& fetch,
                                                                http::ClientRequest& request,
                                                                Deadline deadline) {
  base::Result<http::ClientResponse> response;
  request.timeout =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (request.timeout.count() <= 0) {
    response.error = base::Error::Unavailable(
        "time limit of " + std::to_string(kTimeLimit.count()) + " ms reached before " +
        request.method + " " + base::WithoutUserInfo(request.url));
    co_return response;
  }
  request.max_body_bytes = kMaxAnswerBytes;
  response = co_await fetch(request);
  if (!response.ok()) {
    response.error = base::Error::Unavailable(response.error.message());
  } else if (!response.value.body_error.ok()) {
    response.error = base::Error::Unavailable(response.value.body_error.message());
  }
  co_return response;
}

}  // namespace openid
