// libcurl transfers driven by an Asio event loop, for the outgoing HTTP client.
//
// PerformTransfer runs one transfer, already set up on an easy handle, on the event loop of the
// awaiting coroutine, and returns when libcurl reports it done. Each io_context has one libcurl
// multi handle, made on the first transfer awaited there and kept as a service of that
// io_context: it watches the sockets libcurl opens with the loop (libcurl owns them; they are
// released, never closed, when libcurl lets them go) and keeps libcurl's timeout with one timer
// of the loop. The transfers of one loop share a TLS session cache, so that a later connection to
// a server may resume the session of an earlier one. Transfers awaited on the same loop run at
// the same time; none of them blocks the loop. The io_context must be run by one thread at a time,
// as a server's per-CPU loops are; nothing here takes a lock. When the io_context is destroyed with
// transfers still waiting, their sockets and timer go first and the transfers are abandoned with
// their coroutines.
#ifndef FRIENDLINK_HTTP_CURL_MULTI_H_
#define FRIENDLINK_HTTP_CURL_MULTI_H_

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace http {

// Runs the transfer on easy to its end. The value is libcurl's result for the transfer (its
// error buffer, if one is set, holds the detail); the error is set when the transfer could not
// be run at all: no multi handle, or a socket the loop could not watch (that transfer alone
// fails). It throws only when the loop cannot make its timer at all, as when no file descriptor is
// left for the loop's reactor. easy must not be in use elsewhere until this returns.
boost::asio::awaitable<base::Result<CURLcode>> PerformTransfer(CURL* easy);

}  // namespace http

#endif  // FRIENDLINK_HTTP_CURL_MULTI_H_
