#include "http/timed_stream.h"

#include <algorithm>

namespace http {

TimedStream::TimedStream(boost::asio::ip::tcp::socket socket, const TimeLimits& limits)
    : socket_(std::move(socket)),
      limits_(limits),
      shortest_(std::min({limits.head_limit, limits.progress_limit, limits.idle_limit})),
      timer_(socket_.get_executor()),
      self_(std::make_shared<TimedStream*>(this)) {}

void TimedStream::LimitEach(Duration limit) {
  each_ = limit;
  end_ = Clock::time_point::max();
  counted_ = false;
  SetDeadline(Clock::now() + limit);
}

void TimedStream::LimitTotal(Duration limit) {
  each_ = Duration::zero();
  end_ = Clock::time_point::max();
  counted_ = false;
  SetDeadline(Clock::now() + limit);
}

void TimedStream::LimitBody(Duration total, bool counted) {
  const Clock::time_point now = Clock::now();
  each_ = limits_.progress_limit;
  end_ = now + total;
  counted_ = counted;
  SetDeadline(std::min(now + each_, end_));
}

void TimedStream::Lift() {
  each_ = Duration::zero();
  end_ = Clock::time_point::max();
  counted_ = false;
  deadline_ = Clock::time_point::max();
}

bool TimedStream::Expired(Clock::time_point now) {
  if (!expired_ && now >= deadline_) expired_ = true;
  return expired_;
}

void TimedStream::SetDeadline(Clock::time_point deadline) {
  expired_ = false;
  deadline_ = deadline;
  // A timer already waiting wakes within the shortest limit, before any deadline set since.
  if (!watching_) Watch();
}

void TimedStream::Watch() {
  watching_ = true;
  timer_.expires_at(std::min(deadline_, Clock::now() + shortest_));
  timer_.async_wait([weak = std::weak_ptr<TimedStream*>(self_)](boost::system::error_code error) {
    if (std::shared_ptr<TimedStream*> self = weak.lock()) (*self)->OnWake(error);
  });
}

void TimedStream::OnWake(const boost::system::error_code& error) {
  watching_ = false;
  if (error || deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) {
    Watch();
    return;
  }
  expired_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

}  // namespace http
