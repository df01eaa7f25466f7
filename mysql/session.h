// Session: one open session with a MySQL server, over MariaDB Connector/C's non-blocking API.
//
// Every session uses plain TCP without TLS, the character set utf8mb4 with the collation
// utf8mb4_general_ci, no default database when none is configured, one statement per call
// (multi-statements and LOAD DATA LOCAL off), and accepts only the authentication methods
// mysql_native_password, caching_sha2_password and sha256_password. The session time zone is left
// as the server's, and date-time values are taken as their wall-clock values.
//
// Every exchange with the server runs as an awaitable on the caller's event loop: each client
// call is started, and whenever the client would wait, the coroutine waits for the session's
// socket to become readable or writable (or for the client's own timer) and then continues the
// call. The socket stays Connector/C's: the event loop only watches it. Once connected, a
// duplicate of it stays registered with the loop of the operation that last used it until an
// operation on another loop takes the session, the session is closed or the loop shuts down
// (see socket_watch.h). The awaitables refer to their arguments until they are done: co_await
// them where they are made. Only closing a session uses the client's blocking call: it writes the
// server a few bytes of goodbye into an idle socket and waits for no answer.
//
// Time limit: every wait of the connect and of the operation the pool lends the session to ends
// at that operation's deadline. A wait that reaches it fails the call with kind kUnavailable and
// the text "database operation timed out after <limit>" (such as 5s or 500ms), and marks the
// session broken, since the server's answer may still arrive later: the loop stops watching the
// socket, then the client is told that its wait timed out, so that it ends the call itself and
// the session can be closed whole.
//
// Statements run as server-side prepared statements, every parameter bound as text and never
// spliced into the statement text. Each statement is prepared once on a session and kept
// prepared there for the session's life; one that fails is closed and prepared afresh the next
// time.
//
// Error texts: an error that the server reports reads "Error <number>: <message>"; a client
// failure (no route to the server, a lost connection) carries the client's own message. A
// duplicate key (1062) has the kind kDuplicate, a deadlock (1213, also how a Galera cluster
// reports a write that lost to another node's) kConflict; every other error kFailure, apart from
// the time limit's.
//
// Sessions are opened, lent and dropped by Pool (pool.h). A Session belongs to one operation at a
// time and is not itself thread-safe.
#ifndef FRIENDLINK_MYSQL_SESSION_H_
#define FRIENDLINK_MYSQL_SESSION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "mysql/connection_settings.h"
#include "mysql/row.h"

struct st_mysql;
struct st_mysql_stmt;

namespace mysql {

class SocketWatch;

template <typename T>
using Awaitable = boost::asio::awaitable<T>;

// When an operation's waits for the server end, and the time limit that moment was set from.
struct Deadline {
  using Clock = std::chrono::steady_clock;

  Clock::time_point at;
  std::chrono::milliseconds limit;

  // The deadline limit from now; a limit beyond what the clock can hold never ends.
  static Deadline After(std::chrono::milliseconds limit);

  // "database operation timed out after " and the limit, in whole seconds ("5s") or else in
  // milliseconds ("1500ms").
  std::string Text() const;
};

// One open session with the server, lent to one operation by Pool::AsyncRun.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Checks that the server answers on this session.
  Awaitable<base::Error> AsyncPing();

  // Runs sql with the parameters bound to its placeholders in order, reading no rows; gives the
  // number of rows it changed.
  Awaitable<base::Result<uint64_t>> AsyncExecute(std::string_view sql,
                                                 std::span<const std::string_view> parameters);

  // Runs sql like AsyncExecute and returns its first row alone, or no row when it has none or
  // fails. Further rows are discarded.
  Awaitable<base::Result<Rows>> AsyncQueryFirstRow(std::string_view sql,
                                                   std::span<const std::string_view> parameters);

  // Runs sql like AsyncExecute and returns all its rows, in the order the server sends them.
  Awaitable<base::Result<Rows>> AsyncQueryRows(std::string_view sql,
                                               std::span<const std::string_view> parameters);

 private:
  friend class Pool;

  struct ClientCloser {
    void operator()(st_mysql* mysql) const;
  };
  struct StatementCloser {
    void operator()(st_mysql_stmt* statement) const;
  };
  using StatementHandle = std::unique_ptr<st_mysql_stmt, StatementCloser>;
  // Continues a client call that waited, given what became ready; gives what it waits for next,
  // or 0 once it is done.
  using Resume = std::function<int(int ready)>;

  Session(std::unique_ptr<st_mysql, ClientCloser> mysql, bool parse_time);

  // Opens a session with settings; fails with the client's or the server's error, or at the
  // deadline, which every wait of the connect ends at.
  static Awaitable<base::Result<std::unique_ptr<Session>>> Open(const ConnectionSettings& settings,
                                                                const Deadline& deadline);

  // Forgets what the previous operation did, before the pool lends the session to an operation
  // whose waits end at deadline.
  void BeginOperation(const Deadline& deadline) {
    deadline_ = deadline;
    sent_statement_ = false;
  }
  bool broken() const { return broken_; }
  // The event loop (its execution context) that watches the socket from an earlier operation,
  // or nullptr.
  const void* loop() const;
  bool sent_statement() const { return sent_statement_; }

  // Waits until the client call whose _start gave status is done, continuing it with resume
  // whenever what it waits for is ready. Fails, marking the session broken, when the socket
  // cannot be watched or the deadline passes first; the call is then continued as timed out
  // until the client has ended it.
  Awaitable<base::Error> Complete(int status, const Resume& resume);
  // Waits for what status asks (the socket readable or writable, or the client's timer) and
  // gives what became ready.
  Awaitable<base::Result<int>> WaitFor(int status);
  // The failure of a wait that reached the deadline: the session is broken and its socket no
  // longer watched.
  base::Result<int> TimedOut();

  Awaitable<base::Result<StatementHandle>> Prepare(std::string_view sql);
  // The statement for sql, kept prepared on this session; prepared now if it is not yet.
  Awaitable<base::Result<st_mysql_stmt*>> Statement(std::string_view sql);
  // Closes the kept statement for sql, after it failed.
  Awaitable<void> Forget(std::string_view sql);
  // Closes a statement with the server, leaving statement empty.
  Awaitable<void> Discard(StatementHandle& statement);
  // Returns false iff the server has closed this idle session or sent it something unasked.
  bool LooksAlive() const;
  Awaitable<base::Error> ExecutePrepared(st_mysql_stmt* statement,
                                         std::span<const std::string_view> parameters);
  // Runs sql and reads up to limit of its rows; the rest are discarded.
  Awaitable<base::Result<Rows>> Query(std::string_view sql,
                                      std::span<const std::string_view> parameters, size_t limit);
  // Reads up to limit rows of the executed statement.
  Awaitable<base::Result<Rows>> FetchRows(st_mysql_stmt* statement, size_t limit);
  // The error for the client's last failure; marks the session broken when it is lost.
  base::Error Failure(unsigned number, const char* message);

  std::unique_ptr<st_mysql, ClientCloser> mysql_;
  const bool parse_time_;
  // Every wait for the server ends at this point, failing the call.
  Deadline deadline_;
  // Set once a statement may have reached the server in the current operation.
  bool sent_statement_ = false;
  // Set when the session can no longer be used.
  bool broken_ = false;
  // Set once the session is established: from then on the socket stays the same, and its
  // watch is kept between waits.
  bool connected_ = false;
  // The statements kept prepared, by their text.
  std::map<std::string, StatementHandle, std::less<>> statements_;
  std::unique_ptr<SocketWatch> watch_;
};

}  // namespace mysql

#endif  // FRIENDLINK_MYSQL_SESSION_H_
