// Pool: the MySQL connection pool, over MariaDB Connector/C's non-blocking API.
//
// A Pool hands out connections to one server for one operation at a time: AsyncRun takes an idle
// connection, or opens a new one when none is idle, passes it to the operation and takes it back
// afterwards to keep it idle, with at most kMaxOpen open at once (an operation waits for its turn
// when all are lent out). Opening the pool opens no connection. Every connection uses plain TCP
// without TLS, the character set utf8mb4 with the collation utf8mb4_general_ci, no default
// database when none is configured, no time limits on connecting, reading or writing (but see
// the bounded ping below), one statement per call (multi-statements and LOAD DATA LOCAL off), and
// accepts only the authentication methods mysql_native_password, caching_sha2_password and
// sha256_password. The session time zone is left as the server's, and date-time values are taken as
// their wall-clock values.
//
// Every exchange with the server runs as an awaitable on the caller's event loop: each client
// call is started, and whenever the client would wait, the coroutine waits for the connection's
// socket to become readable or writable (or for the client's own timer) and then continues the
// call. The socket stays Connector/C's: the event loop only watches it. Once connected, a
// duplicate of it stays registered with the loop of the operation that last used it until an
// operation on another loop takes the connection, the connection is closed or the loop shuts
// down; an idle connection last used on the taker's loop is lent in preference to others. The
// awaitables refer to their arguments until they are done: co_await them where they are made. Only
// closing a session uses the client's blocking call: it writes the server a few bytes of goodbye
// into an idle socket and waits for no answer.
//
// Statements run as server-side prepared statements, every parameter bound as text and never
// spliced into the statement text. Each statement is prepared once on a connection and kept
// prepared there for the connection's life; one that fails is closed and prepared afresh the
// next time.
//
// A connection that proves dead before the operation has sent any statement over it (closed by
// the server while idle, say, which the pool sees before lending it) is dropped and the
// operation repeated: up to two attempts on an idle or new connection, then one on a newly opened
// connection. After a statement was sent the operation is never repeated. A connection that fails
// in any way that leaves it unusable is dropped; the pool stays usable after any error.
//
// The bounded ping, AsyncPing(limit), is for health checks and gives up once limit has passed. Its
// wait for a free connection ends at the limit, and so does every wait of the connect (when it
// has to open a connection) and of the ping itself; a connection whose wait ran out is dropped,
// as its answer may still arrive later. A connection it opened in time is kept like any other. It
// opens no connection beyond kMaxOpen.
//
// Error texts: an error that the server reports reads "Error <number>: <message>"; a client
// failure (no route to the server, a lost connection) carries the client's own message. A
// duplicate key (1062) has the kind kDuplicate, a deadlock (1213, also how a Galera cluster
// reports a write that lost to another node's) kConflict; every other error kFailure.
//
// Pool is safe for concurrent use from coroutines on any number of event loops: one mutex guards
// the idle list, the count of open connections and the queue of waiting operations, and is held
// only for that in-memory work, never while a connection talks to the server. An operation that
// finds kMaxOpen connections lent out joins the queue and waits on its own executor, without
// blocking its event loop, until a connection comes back or its place is freed; each of those is
// handed to the first operation in the queue, so operations get their turn in order of arrival
// and a newcomer queues behind those already waiting. The hand-over is posted to the waiting
// operation's executor, which must run one handler at a time (an io_context run by one thread,
// or a strand); none is posted to an event loop once its teardown has begun. A waiter that gives
// up at its deadline, or whose event loop is destroyed, leaves the queue and passes on anything
// handed to it meanwhile. A Connection belongs to one operation at a time and is not itself
// thread-safe. The pool must outlive every operation running on it.
#ifndef FRIENDLINK_MYSQL_POOL_H_
#define FRIENDLINK_MYSQL_POOL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "mysql/connection_text.h"
#include "mysql/date_time.h"

struct st_mysql;
struct st_mysql_stmt;

namespace mysql {

// One column of a result row: its name and its value as the server delivered it. Integer
// columns arrive as numbers, date and date-time columns as DateTime when the connection reads
// them as points in time, and every other value as its bytes.
struct Column {
  std::string name;
  std::variant<std::monostate, int64_t, uint64_t, std::string, DateTime> value;

  bool is_null() const { return std::holds_alternative<std::monostate>(value); }
};
using Row = std::vector<Column>;

template <typename T>
using Awaitable = boost::asio::awaitable<T>;

// One open session with the server, lent to one operation by Pool::AsyncRun.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Checks that the server answers on this connection.
  Awaitable<Error> AsyncPing();

  // Runs sql with the parameters bound to its placeholders in order, reading no rows; gives the
  // number of rows it changed.
  Awaitable<Result<uint64_t>> AsyncExecute(std::string_view sql,
                                           std::span<const std::string_view> parameters);

  // Runs sql like AsyncExecute and returns its first row, or nothing when it has none. Further
  // rows are discarded.
  Awaitable<Result<std::optional<Row>>> AsyncQueryFirstRow(
      std::string_view sql, std::span<const std::string_view> parameters);

  // Runs sql like AsyncExecute and returns all its rows, in the order the server sends them.
  Awaitable<Result<std::vector<Row>>> AsyncQueryRows(std::string_view sql,
                                                     std::span<const std::string_view> parameters);

  // The watch an event loop keeps on the connection's socket; defined with the pool's code.
  class Watch;

 private:
  friend class Pool;

  struct ClientCloser {
    void operator()(st_mysql* mysql) const;
  };
  struct StatementCloser {
    void operator()(st_mysql_stmt* statement) const;
  };
  using StatementHandle = std::unique_ptr<st_mysql_stmt, StatementCloser>;
  using Deadline = std::chrono::steady_clock::time_point;
  // Continues a client call that waited, given what became ready; gives what it waits for next,
  // or 0 once it is done.
  using Resume = std::function<int(int ready)>;

  Connection(std::unique_ptr<st_mysql, ClientCloser> mysql, bool parse_time);

  // Opens a connection with settings; fails with the client's or the server's error. With a
  // deadline, every wait of the connect ends at it.
  static Awaitable<Result<std::unique_ptr<Connection>>> Open(
      const ConnectionSettings& settings, const std::optional<Deadline>& deadline);

  // Forgets what the previous operation did, before the pool lends the connection again.
  void BeginOperation() { sent_statement_ = false; }
  bool broken() const { return broken_; }
  // The event loop (its execution context) that watches the socket from an earlier operation,
  // or nullptr.
  const void* loop() const;
  bool sent_statement() const { return sent_statement_; }

  // Checks that the server answers by a deadline; when no answer came in time, the answer may
  // still arrive later, so the connection is marked broken.
  Awaitable<Error> PingBefore(Deadline deadline);

  // Waits until the client call whose _start gave status is done, continuing it with resume
  // whenever what it waits for is ready. Fails, marking the connection broken, when the socket
  // cannot be watched or the deadline passes first.
  Awaitable<Error> Complete(int status, const Resume& resume);
  // Waits for what status asks (the socket readable or writable, or the client's timer) and
  // gives what became ready.
  Awaitable<Result<int>> WaitFor(int status);

  Awaitable<Result<StatementHandle>> Prepare(std::string_view sql);
  // The statement for sql, kept prepared on this connection; prepared now if it is not yet.
  Awaitable<Result<st_mysql_stmt*>> Statement(std::string_view sql);
  // Closes the kept statement for sql, after it failed.
  Awaitable<void> Forget(std::string_view sql);
  // Closes a statement with the server, leaving statement empty.
  Awaitable<void> Discard(StatementHandle& statement);
  // Returns false iff the server has closed this idle session or sent it something unasked.
  bool LooksAlive() const;
  Awaitable<Error> ExecutePrepared(st_mysql_stmt* statement,
                                   std::span<const std::string_view> parameters);
  // Runs sql and reads up to limit of its rows; the rest are discarded.
  Awaitable<Result<std::vector<Row>>> Query(std::string_view sql,
                                            std::span<const std::string_view> parameters,
                                            size_t limit);
  // Reads up to limit rows of the executed statement.
  Awaitable<Result<std::vector<Row>>> FetchRows(st_mysql_stmt* statement, size_t limit);
  // The error for the client's last failure; marks the connection broken when it is lost.
  Error Failure(unsigned number, const char* message);

  std::unique_ptr<st_mysql, ClientCloser> mysql_;
  const bool parse_time_;
  // When set, every wait for the server ends at this point, failing the call.
  std::optional<Deadline> deadline_;
  // Set once a statement may have reached the server in the current operation.
  bool sent_statement_ = false;
  // Set when the connection can no longer be used.
  bool broken_ = false;
  // Set once the session is established: from then on the socket stays the same, and its
  // watch is kept between waits.
  bool connected_ = false;
  // The statements kept prepared, by their text.
  std::map<std::string, StatementHandle, std::less<>> statements_;
  std::unique_ptr<Watch> watch_;
};

class Pool {
 public:
  // Connections open at once, lent or idle; an operation waits when all are lent, so that a
  // burst of requests cannot use up the server's own connection limit (151 by default).
  static constexpr size_t kMaxOpen = 64;

  using AsyncOperation = std::function<Awaitable<Error>(Connection&)>;

  // A pool for the server and account in settings. Opens no connection.
  static Result<std::unique_ptr<Pool>> Open(const ConnectionSettings& settings);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Takes a connection (opening one if none is idle), checks that the server answers, and
  // keeps the connection for later use.
  Awaitable<Error> AsyncPing();

  // The same within limit (see above): fails once limit has passed without an answer.
  Awaitable<Error> AsyncPing(std::chrono::milliseconds limit);

  // Runs operation on a pooled connection and returns its result. The operation may be run up to
  // three times (see above), so each run must start from scratch. Fails without running it when
  // no connection can be opened, or with "sql: database is closed" after Close. The operation
  // must stay alive until the run is done.
  Awaitable<Error> AsyncRun(const AsyncOperation& operation);

  // Closes the idle connections; waiting and later operations fail. Connections in use are
  // closed when their operation ends.
  void Close();

 private:
  using Deadline = Connection::Deadline;

  explicit Pool(ConnectionSettings settings);

  // AsyncRun, giving up before a further attempt, or at the wait for a connection, when there is
  // a deadline and it has passed; every wait of a connect ends at the deadline too.
  Awaitable<Error> RunBefore(std::optional<Deadline> deadline, const AsyncOperation& operation);
  // One operation waiting in the queue for a connection; defined with the pool's code.
  struct Waiter;
  class QueueSeat;

  // An idle connection unless fresh is set or none is idle (the most recent of those last used on
  // the caller's loop, if any, else the most recent), otherwise a newly opened one (opened
  // with the deadline, if any); queues while kMaxOpen connections are lent out, until the
  // deadline if there is one.
  Awaitable<Result<std::unique_ptr<Connection>>> Take(bool fresh, std::optional<Deadline> deadline);
  // Waits in the queue until waiter is handed a connection or a place, the pool closes, or the
  // deadline passes. Gives the connection, or nullptr for a place in which to open one.
  Awaitable<Result<std::unique_ptr<Connection>>> AwaitTurn(std::shared_ptr<Waiter> waiter,
                                                           std::optional<Deadline> deadline);
  // Takes back a lent connection, or, given nullptr for one that is dropped, its place, and hands
  // it to the first waiter; with none waiting, keeps the connection idle or frees the place.
  void Release(std::unique_ptr<Connection> connection);
  // Tells waiter, on its own executor, that something was handed to it.
  static void Wake(const std::shared_ptr<Waiter>& waiter);

  const ConnectionSettings settings_;
  std::mutex mutex_;
  // Guarded by mutex_: whether Close was called, the idle connections (most recent last), how
  // many connections are open, idle, lent or being opened, and the waiting operations in order
  // of arrival. Operations wait only while none is idle and kMaxOpen are open.
  bool closed_ = false;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace mysql

#endif  // FRIENDLINK_MYSQL_POOL_H_
