#include "mysql/pool.h"

#include <mysql.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mysql/socket_watch.h"

namespace mysql {
namespace {

namespace asio = boost::asio;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr int kAttempts = 3;

// Whether the client library has been set up for use from many threads; done once per process
// before the first session.
bool LibraryReady() {
  static const bool ready = mysql_library_init(0, nullptr, nullptr) == 0;
  return ready;
}

}  // namespace

Pool::Pool(ConnectionSettings settings, std::chrono::milliseconds timeout)
    : settings_(std::move(settings)), timeout_(timeout) {}

Pool::~Pool() { Close(); }

base::Result<std::unique_ptr<Pool>> Pool::Open(const ConnectionSettings& settings,
                                               std::chrono::milliseconds timeout) {
  base::Result<std::unique_ptr<Pool>> result;
  if (!LibraryReady()) {
    result.error = base::Error::Failure("mysql_library_init failed");
    return result;
  }
  result.value.reset(new Pool(settings, timeout));
  return result;
}

// What a release hands to the first waiter, and what the waiter needs to be woken.
struct Pool::Waiter {
  enum class Handed { kNothing, kSession, kPlace, kClosed };

  Waiter(asio::any_io_executor waiting_on, bool wants_fresh)
      : executor(std::move(waiting_on)), loop(LoopGate::Of(executor)), fresh(wants_fresh) {}

  const asio::any_io_executor executor;
  const std::shared_ptr<LoopGate::State> loop;
  // Set for an attempt that must open a session: it is handed a place rather than an idle one.
  const bool fresh;
  // Guarded by the pool's mutex: where the waiter stands in the queue while it is there, and
  // what was handed to it once it has left.
  bool queued = false;
  std::list<std::shared_ptr<Waiter>>::iterator seat;
  Handed handed = Handed::kNothing;
  std::unique_ptr<Session> session;
  // Used only on executor: whether the wake-up has run, and the timer the coroutine waits on
  // while it waits.
  bool woken = false;
  asio::steady_timer* timer = nullptr;
};

// Holds a waiter's place in the queue for the waiting coroutine. When the coroutine ends or is
// destroyed with its event loop, the waiter leaves the queue, and whatever was handed to it and
// not taken goes back to the pool, to the next waiter or the idle list.
class Pool::QueueSeat {
 public:
  QueueSeat(Pool& pool, std::shared_ptr<Waiter> waiter) : pool_(pool), waiter_(std::move(waiter)) {}
  QueueSeat(const QueueSeat&) = delete;
  QueueSeat& operator=(const QueueSeat&) = delete;
  ~QueueSeat() {
    std::unique_ptr<Session> session;
    bool handed = false;
    {
      std::lock_guard<std::mutex> lock(pool_.mutex_);
      if (waiter_->queued) {
        pool_.waiters_.erase(waiter_->seat);
        waiter_->queued = false;
      }
      handed =
          waiter_->handed == Waiter::Handed::kSession || waiter_->handed == Waiter::Handed::kPlace;
      session = std::move(waiter_->session);
      waiter_->handed = Waiter::Handed::kNothing;
    }
    if (handed) pool_.Release(std::move(session));
  }

 private:
  Pool& pool_;
  const std::shared_ptr<Waiter> waiter_;
};

Awaitable<base::Result<std::unique_ptr<Session>>> Pool::Take(bool fresh, const Deadline& deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::unique_ptr<Session> replaced;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      co_return base::Result<std::unique_ptr<Session>>{
          nullptr, base::Error::Failure("sql: database is closed")};
    }
    // A newcomer queues behind those already waiting.
    if (!waiters_.empty()) {
      waiter = std::make_shared<Waiter>(executor, fresh);
    } else if (!fresh && !idle_.empty()) {
      // One that this loop still watches waits without registering its socket anew.
      const void* loop = &asio::query(executor, asio::execution::context);
      auto kept = std::find_if(idle_.rbegin(), idle_.rend(),
                               [loop](const auto& idle) { return idle->loop() == loop; });
      auto taken = kept == idle_.rend() ? idle_.end() - 1 : std::next(kept).base();
      std::unique_ptr<Session> session = std::move(*taken);
      idle_.erase(taken);
      co_return base::Result<std::unique_ptr<Session>>{std::move(session), base::Error()};
    } else if (open_ < kMaxOpen) {
      ++open_;
    } else if (!idle_.empty()) {
      // A fresh session may take the place of an idle one.
      replaced = std::move(idle_.front());
      idle_.erase(idle_.begin());
    } else {
      waiter = std::make_shared<Waiter>(executor, fresh);
    }
    if (waiter != nullptr) {
      waiter->seat = waiters_.insert(waiters_.end(), waiter);
      waiter->queued = true;
      ++waits_;
    }
  }
  if (waiter != nullptr) {
    base::Result<std::unique_ptr<Session>> turn = co_await AwaitTurn(std::move(waiter), deadline);
    if (!turn.ok() || turn.value != nullptr) co_return turn;
  }
  // Opening and closing talk to the server, so they happen outside the lock.
  replaced.reset();
  base::Result<std::unique_ptr<Session>> opened = co_await Session::Open(settings_, deadline);
  if (!opened.ok()) Release(nullptr);
  co_return opened;
}

Awaitable<base::Result<std::unique_ptr<Session>>> Pool::AwaitTurn(std::shared_ptr<Waiter> waiter,
                                                                  const Deadline& deadline) {
  base::Result<std::unique_ptr<Session>> result;
  asio::steady_timer timer(waiter->executor, deadline.at);
  QueueSeat seat(*this, waiter);
  // The wake-up cancels the timer.
  if (!waiter->woken) {
    waiter->timer = &timer;
    co_await timer.async_wait(kNoThrow);
    waiter->timer = nullptr;
  }
  Waiter::Handed handed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handed = waiter->handed;
    result.value = std::move(waiter->session);
    waiter->handed = Waiter::Handed::kNothing;
  }
  if (handed == Waiter::Handed::kClosed) {
    result.error = base::Error::Failure("sql: database is closed");
    co_return result;
  }
  // What came at the deadline itself is of no more use to this operation: it goes on to the next.
  const bool late = Deadline::Clock::now() >= deadline.at;
  if (handed == Waiter::Handed::kNothing || late) {
    if (handed != Waiter::Handed::kNothing) Release(std::move(result.value));
    result.value = nullptr;
    result.error = base::Error::Unavailable(deadline.Text() + " waiting for a free connection");
  }
  co_return result;
}

void Pool::Wake(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard<std::mutex> lock(waiter->loop->mutex);
  // A loop being torn down destroys its waiting coroutines, whose seats pass on what they hold.
  if (!waiter->loop->open) return;
  asio::post(waiter->executor, [waiter] {
    waiter->woken = true;
    if (waiter->timer != nullptr) waiter->timer->cancel();
  });
}

void Pool::Release(std::unique_ptr<Session> session) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      --open_;
    } else if (!waiters_.empty()) {
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->queued = false;
      // The place passes on with the session; a waiter that needs a fresh one gets the place.
      if (session != nullptr && !next->fresh) {
        next->handed = Waiter::Handed::kSession;
        next->session = std::move(session);
      } else {
        next->handed = Waiter::Handed::kPlace;
      }
    } else if (session != nullptr) {
      idle_.push_back(std::move(session));
    } else {
      --open_;
    }
  }
  if (next != nullptr) Wake(next);
}

Awaitable<base::Error> Pool::AsyncRun(const AsyncOperation& operation) {
  return RunWithin(timeout_, operation);
}

Awaitable<base::Error> Pool::RunWithin(std::chrono::milliseconds limit,
                                       const AsyncOperation& operation) {
  const Deadline deadline = Deadline::After(limit);
  base::Error error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // A session that ran out of time ends the run here: the deadline has passed.
    if (attempt > 1 && Deadline::Clock::now() >= deadline.at) co_return Ended(std::move(error));
    base::Result<std::unique_ptr<Session>> taken = co_await Take(attempt == kAttempts, deadline);
    if (!taken.ok()) co_return Ended(std::move(taken.error));
    Session& session = *taken.value;
    // A session the server closed while it was idle counts as an attempt that failed at once.
    if (!session.LooksAlive()) {
      Release(nullptr);
      error = base::Error::Failure("driver: bad connection");
      continue;
    }
    session.BeginOperation(deadline);
    error = co_await operation(session);
    const bool usable = !session.broken();
    const bool sent = session.sent_statement();
    Release(usable ? std::move(taken.value) : nullptr);
    if (usable || sent) co_return Ended(std::move(error));
  }
  co_return Ended(std::move(error));
}

base::Error Pool::Ended(base::Error error) const {
  if (!error.ok() && failure_observer_) failure_observer_(error);
  return error;
}

Awaitable<base::Error> Pool::AsyncPing() { return AsyncPing(timeout_); }

Awaitable<base::Error> Pool::AsyncPing(std::chrono::milliseconds limit) {
  const AsyncOperation ping = [](Session& session) { return session.AsyncPing(); };
  co_return co_await RunWithin(limit, ping);
}

void Pool::Close() {
  std::vector<std::unique_ptr<Session>> closing;
  std::list<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    closing.swap(idle_);
    open_ -= closing.size();
    waiting.swap(waiters_);
    for (const std::shared_ptr<Waiter>& waiter : waiting) {
      waiter->queued = false;
      waiter->handed = Waiter::Handed::kClosed;
    }
  }
  for (const std::shared_ptr<Waiter>& waiter : waiting) Wake(waiter);
}

Pool::Stats Pool::GetStats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Stats{open_, idle_.size(), waiters_.size(), waits_};
}

void Pool::ObserveFailures(FailureObserver observer) { failure_observer_ = std::move(observer); }

}  // namespace mysql
