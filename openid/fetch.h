// How the relying party reaches the network.
//
// Every outgoing request of discovery and direct verification goes through a FetchFunction,
// which the service sets to http::AsyncFetch and tests replace with a stand-in. A FetchFunction
// is called from coroutines on several event loops at once and must be safe for that; the
// awaitable it returns runs on the loop of the coroutine that awaits it, and the request it is
// given stays alive until that awaitable is done.
//
// Send is how the relying party calls it. The requests of one discovery, or of one verification,
// share one deadline, kTimeLimit after the first of them starts: each request is limited to the
// time left, redirects included (the client follows at most 10 in a row), so that a provider
// slow in every answer cannot stretch a sign-in beyond it. An answer body is read up to
// kMaxAnswerBytes after content decoding, so that a small compressed answer cannot inflate in
// memory. A request that brought no whole answer fails with Error::Unavailable, so that callers
// can tell "the provider could not be reached" from "the provider said no".
#ifndef FRIENDLINK_OPENID_FETCH_H_
#define FRIENDLINK_OPENID_FETCH_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

#include "base/result.h"
#include "http/client.h"

namespace openid {

using FetchFunction = std::function<boost::asio::awaitable<base::Result<http::ClientResponse>>(
    const http::ClientRequest&)>;

// The moment by which every request of one discovery or verification must be done.
using Deadline = std::chrono::steady_clock::time_point;

// The time limit of all requests of one discovery or verification together.
inline constexpr std::chrono::milliseconds kTimeLimit{10000};

// The most bytes of an answer body read, counted after content decoding. The provider's
// documents and verdicts are a few hundred bytes.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

// The deadline of a discovery or verification that starts now.
Deadline DeadlineFromNow();

// The answer of fetch to request, once request's time limit is set to the time left before
// deadline and its body limit to kMaxAnswerBytes. Fails as Unavailable, with the client's message,
// on a transport error, the time limit, or an answer whose body broke off or outgrew the limit;
// when the deadline has passed already, without a request. Waits, without blocking the loop, while
// the request runs; fetch and request must stay alive until the awaited call returns.
boost::asio::awaitable<base::Result<http::ClientResponse>> Send(const FetchFunction& fetch,
                                                                http::ClientRequest& request,
                                                                Deadline deadline);

}  // namespace openid

#endif  // FRIENDLINK_OPENID_FETCH_H_
