// libcurl transfers driven by an Asio event loop, for the outgoing HTTP client.
//
// A CurlTransfer runs one transfer, already set up on an easy handle, on the event loop of the
// coroutine that awaits it, until libcurl reports it done. It lives in that coroutine's frame, so
// that no frame of its own waits beside it for every transfer under way:
//
//   CurlTransfer transfer(executor, easy);
//   transfer.Start();
//   while (!transfer.done()) co_await transfer.Wake();
//
// Each io_context has one libcurl multi handle, made on the first transfer started there and kept
// as a service of that io_context: it watches the sockets libcurl opens with the loop (libcurl owns
// them; they are released, never closed, when libcurl lets them go) and keeps libcurl's timeout
// with one timer of the loop. The transfers of one loop share its connections, a bounded number of
// them kept open while idle, and a TLS session cache, so that a new connection to a server may
// resume the session of an earlier one. Transfers awaited on the same loop run at the same time;
// none of them blocks the loop. The io_context must be run by one thread at a time, as a server's
// per-CPU loops are; nothing here takes a lock. When the io_context is destroyed with transfers
// still waiting, their sockets and timer go first and the transfers are abandoned with their
// coroutines.
#ifndef FRIENDLINK_HTTP_CURL_MULTI_H_
#define FRIENDLINK_HTTP_CURL_MULTI_H_

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

#include "base/result.h"

namespace http {

class CurlMulti;

class CurlTransfer {
 public:
  // The transfer on easy, run on the loop of executor, which must be the awaiting coroutine's.
  // easy must not be in use elsewhere until the transfer is destroyed.
  CurlTransfer(const boost::asio::any_io_executor& executor, CURL* easy);
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;
  // Takes the transfer out of the multi handle, finished or not.
  ~CurlTransfer();

  // Adds the transfer to the loop's multi handle; the loop runs it from then on. When there is no
  // multi handle or libcurl does not take the transfer, it is done at once with that failure. It
  // throws only when the loop cannot make its timer at all, as when no file descriptor is left for
  // the loop's reactor.
  void Start();

  // Whether the transfer has ended, or failed to run.
  bool done() const { return done_; }
  // Waits until the transfer is done, or less long: it is awaited again while not done().
  boost::asio::awaitable<void> Wake();

  // Once done: libcurl's result for the transfer (its error buffer, if one is set, holds the
  // detail), and the failure when the transfer could not be run at all (no multi handle, or a
  // socket the loop could not watch: that transfer alone fails).
  CURLcode code() const { return code_; }
  const base::Error& failure() const { return failure_; }

 private:
  friend class CurlMulti;

  // Marks the transfer done, with failure set when it could not be run, and wakes its coroutine.
  // Only the first call counts.
  void Finish(CURLcode code, base::Error failure) noexcept;

  CURL* const easy_;
  boost::asio::steady_timer wake_;  // never expires; cancelled to wake the coroutine
  boost::system::error_code woken_;
  // Held from Start to the end: the multi handle must outlive the transfer's removal from it.
  std::shared_ptr<CurlMulti> multi_;
  bool added_ = false;
  bool done_ = false;
  CURLcode code_ = CURLE_OK;
  base::Error failure_;
};

}  // namespace http

#endif  // FRIENDLINK_HTTP_CURL_MULTI_H_
