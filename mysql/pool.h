// Pool: the MySQL session pool.
//
// A Pool hands out sessions (session.h) with one server for one operation at a time: AsyncRun
// takes an idle session, or opens a new one when none is idle, passes it to the operation and
// takes it back afterwards to keep it idle, with at most kMaxOpen open at once (an operation
// waits for its turn when all are lent out). Opening the pool opens no session. An idle session
// last used on the taker's event loop is lent in preference to others, as its socket is still
// watched there.
//
// A session that proves dead before the operation has sent any statement over it (closed by
// the server while idle, say, which the pool sees before lending it) is dropped and the
// operation repeated: up to two attempts on an idle or new session, then one on a newly opened
// session. After a statement was sent the operation is never repeated. A session that fails
// in any way that leaves it unusable is dropped; the pool stays usable after any error.
//
// Time limit: every run, AsyncRun or AsyncPing, ends within the pool's time limit, the timeout it
// was opened with. One deadline, set when the run starts, bounds all of it: the wait for a free
// session, the connect when one is opened, every wait of the operation on its session, and the
// repeats above, which are not begun once it has passed. So a run never takes much longer than
// the limit, however the server stalls, and a session whose wait ran out is never tried again:
// it is dropped, as its answer may still arrive later. A run that ran out of time fails with kind
// kUnavailable and the text "database operation timed out after <limit>", followed by " waiting
// for a free connection" when it never got a session. The bounded ping, AsyncPing(limit), is for
// health checks: the same with a limit of its own in place of the pool's. A session opened in
// time is kept like any other.
//
// For metrics, Stats tells how many sessions are open and idle and how many operations wait, and
// have waited, for a session; the observer set with ObserveFailures hears of every run that fails.
//
// Pool is safe for concurrent use from coroutines on any number of event loops: one mutex guards
// the idle list, the count of open sessions and the queue of waiting operations, and is held
// only for that in-memory work, never while a session talks to the server. An operation that
// finds kMaxOpen sessions lent out joins the queue and waits on its own executor, without
// blocking its event loop, until a session comes back or its place is freed; each of those is
// handed to the first operation in the queue, so operations get their turn in order of arrival
// and a newcomer queues behind those already waiting. The hand-over is posted to the waiting
// operation's executor, which must run one handler at a time (an io_context run by one thread,
// or a strand); none is posted to an event loop once its teardown has begun. A waiter that gives
// up at its deadline, or whose event loop is destroyed, leaves the queue and passes on anything
// handed to it meanwhile. The pool must outlive every operation running on it.
#ifndef FRIENDLINK_MYSQL_POOL_H_
#define FRIENDLINK_MYSQL_POOL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"
#include "mysql/connection_settings.h"
#include "mysql/session.h"

namespace mysql {

class Pool {
 public:
  // Sessions open at once, lent or idle; an operation waits when all are lent, so that a
  // burst of requests cannot use up the server's own limit on them (max_connections, 151 by
  // default).
  static constexpr size_t kMaxOpen = 64;

  using AsyncOperation = std::function<Awaitable<base::Error>(Session&)>;
  // Told of the error of every run, AsyncRun or AsyncPing, that fails, on the thread that ran it,
  // as the run ends. It must be safe to call on several threads at once.
  using FailureObserver = std::function<void(const base::Error& error)>;

  // What the pool holds at one moment.
  struct Stats {
    // Sessions open, whether lent, idle or being opened, and of them those idle.
    size_t open = 0;
    size_t idle = 0;
    // Operations waiting for a session now, and those that had to wait since the pool opened.
    size_t waiting = 0;
    uint64_t waits = 0;
  };

  // A pool for the server and account in settings, whose runs end within timeout (more than
  // zero). Opens no session.
  static base::Result<std::unique_ptr<Pool>> Open(const ConnectionSettings& settings,
                                                  std::chrono::milliseconds timeout);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Takes a session (opening one if none is idle), checks that the server answers, and
  // keeps the session for later use; fails once the pool's time limit has passed.
  Awaitable<base::Error> AsyncPing();

  // The same within limit instead of the pool's time limit.
  Awaitable<base::Error> AsyncPing(std::chrono::milliseconds limit);

  // Runs operation on a pooled session and returns its result, within the pool's time limit.
  // The operation may be run up to three times (see above), so each run must start from scratch.
  // Fails without running it when no session can be opened, or with "sql: database is closed"
  // after Close. The operation must stay alive until the run is done.
  Awaitable<base::Error> AsyncRun(const AsyncOperation& operation);

  // Closes the idle sessions; waiting and later operations fail. Sessions in use are
  // closed when their operation ends.
  void Close();

  // The counts of the moment, taken under the pool's lock.
  Stats GetStats();

  // Sets the observer of failed runs; call it before the first run.
  void ObserveFailures(FailureObserver observer);

 private:
  Pool(ConnectionSettings settings, std::chrono::milliseconds timeout);

  // AsyncRun within limit: every wait ends at the deadline limit from now, and no further
  // attempt begins once it has passed.
  Awaitable<base::Error> RunWithin(std::chrono::milliseconds limit,
                                   const AsyncOperation& operation);
  // One operation waiting in the queue for a session; defined with the pool's code.
  struct Waiter;
  class QueueSeat;

  // An idle session unless fresh is set or none is idle (the most recent of those last used on
  // the caller's loop, if any, else the most recent), otherwise a newly opened one (opened
  // by the deadline); queues while kMaxOpen sessions are lent out, until the deadline.
  Awaitable<base::Result<std::unique_ptr<Session>>> Take(bool fresh, const Deadline& deadline);
  // Waits in the queue until waiter is handed a session or a place, the pool closes, or the
  // deadline passes. Gives the session, or nullptr for a place in which to open one.
  Awaitable<base::Result<std::unique_ptr<Session>>> AwaitTurn(std::shared_ptr<Waiter> waiter,
                                                              const Deadline& deadline);
  // Takes back a lent session, or, given nullptr for one that is dropped, its place, and hands
  // it to the first waiter; with none waiting, keeps the session idle or frees the place.
  void Release(std::unique_ptr<Session> session);
  // Tells waiter, on its own executor, that something was handed to it.
  static void Wake(const std::shared_ptr<Waiter>& waiter);
  // The result of a run that ends with error, once the observer has heard of a failure.
  base::Error Ended(base::Error error) const;

  const ConnectionSettings settings_;
  const std::chrono::milliseconds timeout_;
  FailureObserver failure_observer_;
  std::mutex mutex_;
  // Guarded by mutex_: whether Close was called, the idle sessions (most recent last), how
  // many sessions are open, idle, lent or being opened, the waiting operations in order
  // of arrival, and how many have waited. Operations wait only while none is idle and kMaxOpen
  // are open.
  bool closed_ = false;
  std::vector<std::unique_ptr<Session>> idle_;
  size_t open_ = 0;
  std::list<std::shared_ptr<Waiter>> waiters_;
  uint64_t waits_ = 0;
};

}  // namespace mysql

#endif  // FRIENDLINK_MYSQL_POOL_H_
