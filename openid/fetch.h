// How the relying party reaches the network.
//
// Every outgoing request of discovery and direct verification goes through a FetchFunction,
// which the service sets to http::AsyncFetch and tests replace with a stand-in. Each request
// carries the time limit kRequestTimeout; the client follows at most 10 redirects in a row. A
// FetchFunction is called from coroutines on several event loops at once and must be safe for
// that; the awaitable it returns runs on the loop of the coroutine that awaits it, and the request
// it is given stays alive until that awaitable is done.
//
// Send is how the relying party calls it: a request that brought no whole answer fails with
// Error::Unavailable, so that callers can tell "the provider could not be reached" from "the
// provider said no".
#ifndef FRIENDLINK_OPENID_FETCH_H_
#define FRIENDLINK_OPENID_FETCH_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "base/result.h"
#include "http/client.h"

namespace openid {

using FetchFunction = std::function<boost::asio::awaitable<base::Result<http::ClientResponse>>(
    const http::ClientRequest&)>;

// The time limit of one outgoing request, from connecting to the last byte of the answer.
inline constexpr std::chrono::milliseconds kRequestTimeout{10000};

// The answer of fetch to request. Fails as Unavailable, with the client's message, on a transport
// error, the time limit, or an answer whose body broke off. Waits, without blocking the loop,
// while the request runs; fetch and request must stay alive until the awaited call returns.
boost::asio::awaitable<base::Result<http::ClientResponse>> Send(const FetchFunction& fetch,
                                                                const http::ClientRequest& request);

}  // namespace openid

#endif  // FRIENDLINK_OPENID_FETCH_H_
