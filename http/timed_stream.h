// TimedStream: a connection's socket whose reads and writes end when the client runs out of time.
//
// Every read and write goes through the stream's async_* functions, which take
// the same completion tokens as the socket's, so Beast's readers and Asio's writers use it as they
// would the socket. Before each operation starts, the stream checks its deadline: past it, the
// operation fails at once with boost::beast::error::timeout; otherwise it runs, and if the deadline
// passes while it is under way, the socket's operations are cancelled and it fails with the same
// error. The limit is set per phase: LimitEach gives every operation from then on the same time
// from its own start (progress), LimitTotal one deadline for all of them (a request head), and
// LimitBody both: the progress limit for each and an end for all, which the bytes read may move.
//
// One steady_timer keeps the deadline and waits at most the shortest of the limits at a time,
// waking to look whether the deadline has come; so the deadline can move with every operation
// without touching the timer, and a busy connection costs one timer entry and one wake-up per
// shortest limit.
//
// Not thread-safe: the stream belongs to the coroutine serving its connection, on one loop.
#ifndef FRIENDLINK_HTTP_TIMED_STREAM_H_
#define FRIENDLINK_HTTP_TIMED_STREAM_H_

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "http/time_limits.h"

namespace http {

class TimedStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using Duration = std::chrono::steady_clock::duration;

  TimedStream(boost::asio::ip::tcp::socket socket, const TimeLimits& limits);
  TimedStream(const TimedStream&) = delete;
  TimedStream& operator=(const TimedStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  const TimeLimits& limits() const { return limits_; }

  // Every operation from now on has limit from its own start.
  void LimitEach(Duration limit);
  // Every operation from now on ends by now + limit.
  void LimitTotal(Duration limit);
  // Every operation from now on has the progress limit from its own start, and all of them end by
  // now + total; when counted, every byte read from now on moves that end by its share of
  // limits().body_step_time (TimeLimits::BodyTime).
  void LimitBody(Duration total, bool counted);
  // Whether the end that LimitBody set has passed.
  bool PastBodyEnd() const { return Clock::now() >= end_; }
  // No limit, while the server itself is busy with the request.
  void Lift();

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return Start(std::forward<Token>(token), true, [buffers](auto& socket, auto handler) {
      socket.async_read_some(buffers, std::move(handler));
    });
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return Start(std::forward<Token>(token), false, [buffers](auto& socket, auto handler) {
      socket.async_write_some(buffers, std::move(handler));
    });
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Starts operation, a read when reading, on the socket unless the deadline has passed,
  // completing token with (error, bytes transferred).
  template <typename Token, typename Operation>
  auto Start(Token&& token, bool reading, Operation operation) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this, reading, operation](auto handler) mutable {
          const Clock::time_point now = Clock::now();
          if (Expired(now)) {
            boost::asio::post(socket_.get_executor(), [handler = std::move(handler)]() mutable {
              std::move(handler)(boost::beast::error::timeout, size_t{0});
            });
            return;
          }
          if (each_ != Duration::zero()) SetDeadline(std::min(now + each_, end_));
          operation(socket_, [this, reading, handler = std::move(handler)](
                                 boost::system::error_code error, size_t size) mutable {
            if (error == boost::asio::error::operation_aborted && expired_) {
              error = boost::beast::error::timeout;
            }
            if (reading && counted_) end_ += limits_.BodyTime(size);
            std::move(handler)(error, size);
          });
        },
        token);
  }

  // Whether the deadline has passed at now; once it has, the stream stays expired until a new
  // deadline is set.
  bool Expired(Clock::time_point now);
  void SetDeadline(Clock::time_point deadline);
  // Waits until the deadline or the shortest limit from now, whichever comes first.
  void Watch();
  void OnWake(const boost::system::error_code& error);

  boost::asio::ip::tcp::socket socket_;
  const TimeLimits limits_;
  const Duration shortest_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  // The per-operation limit of LimitEach and LimitBody, or zero.
  Duration each_ = Duration::zero();
  // The end of LimitBody, and whether reads move it; the end is far off in every other phase.
  Clock::time_point end_ = Clock::time_point::max();
  bool counted_ = false;
  bool watching_ = false;
  bool expired_ = false;
  // Tells a wake-up of the timer whether the stream still exists: one that was already due when
  // the stream went away still runs.
  std::shared_ptr<TimedStream*> self_;
};

}  // namespace http

#endif  // FRIENDLINK_HTTP_TIMED_STREAM_H_
