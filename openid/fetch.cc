#include "openid/fetch.h"

namespace openid {

boost::asio::awaitable<base::Result<http::ClientResponse>> Send(
    const FetchFunction& fetch, const http::ClientRequest& request) {
  base::Result<http::ClientResponse> response = co_await fetch(request);
  if (!response.ok()) {
    response.error = base::Error::Unavailable(response.error.message());
  } else if (!response.value.body_error.ok()) {
    response.error = base::Error::Unavailable(response.value.body_error.message());
  }
  co_return response;
}

}  // namespace openid
