#include "openid/fetch.h"

namespace openid {

boost::asio::awaitable<Result<http::ClientResponse>> Send(const FetchFunction& fetch,
                                                          const http::ClientRequest& request) {
  Result<http::ClientResponse> response = co_await fetch(request);
  if (!response.ok()) {
    response.error = Error::Unavailable(response.error.message());
  } else if (!response.value.body_error.ok()) {
    response.error = Error::Unavailable(response.value.body_error.message());
  }
  co_return response;
}

}  // namespace openid
