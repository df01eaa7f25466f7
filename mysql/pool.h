// Pool: the MySQL connection pool, over MariaDB Connector/C.
//
// A Pool hands out connections to one server for one operation at a time: Run takes an idle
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
// Statements run as server-side prepared statements, every parameter bound as text and never
// spliced into the statement text. Each statement is prepared once on a connection and kept
// prepared there for the connection's life; one that fails is closed and prepared afresh the
// next time.
//
// A connection that proves dead before the operation has sent any statement over it (closed by
// the server while idle, say, which the pool sees before lending it) is dropped and the
// operation repeated: up to two attempts on an
// idle or new connection, then one on a newly opened connection. After a statement was sent the
// operation is never repeated. A connection that fails in any way that leaves it unusable is
// dropped; the pool stays usable after any error.
//
// The bounded ping, Ping(limit), is for health checks and gives up once limit has passed. Its
// wait for a free connection ends at the limit. On an idle connection it sends a fixed probe
// without parameters as plain text and waits for the answer until the limit, dropping the
// connection when none came. A connection it has to open carries the time left, rounded up to
// whole seconds, as the limit of its connect and of each of its reads and writes for its life,
// so it is closed after the ping rather than kept. It opens no connection beyond kMaxOpen.
//
// Error texts: an error that the server reports reads "Error <number>: <message>"; a client
// failure (no route to the server, a lost connection) carries the client's own message.
//
// Pool is safe for concurrent use: one mutex guards the idle list and is never held while a
// connection talks to the server. A Connection belongs to one operation at a time and is not
// itself thread-safe. The pool must outlive every operation running on it.
#ifndef FRIENDLINK_MYSQL_POOL_H_
#define FRIENDLINK_MYSQL_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// One open session with the server, lent to one operation by Pool::Run.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Checks that the server answers on this connection.
  Error Ping();

  // Runs sql with the parameters bound to its placeholders in order, reading no rows; gives the
  // number of rows it changed.
  Result<uint64_t> Execute(std::string_view sql,
                           std::initializer_list<std::string_view> parameters);

  // Runs sql like Execute and returns its first row, or nothing when it has none. Further rows
  // are discarded.
  Result<std::optional<Row>> QueryFirstRow(std::string_view sql,
                                           std::initializer_list<std::string_view> parameters);

  // Runs sql like Execute and returns all its rows, in the order the server sends them.
  Result<std::vector<Row>> QueryRows(std::string_view sql,
                                     std::span<const std::string_view> parameters);

 private:
  friend class Pool;

  struct ClientCloser {
    void operator()(st_mysql* mysql) const;
  };
  // Closing a statement can fail on a broken connection; the closer marks the connection so.
  struct StatementCloser {
    Connection* connection = nullptr;
    void operator()(st_mysql_stmt* statement) const;
  };
  using StatementHandle = std::unique_ptr<st_mysql_stmt, StatementCloser>;
  using Deadline = std::chrono::steady_clock::time_point;

  Connection(std::unique_ptr<st_mysql, ClientCloser> mysql, bool parse_time, bool limited);

  // Opens a connection with settings; fails with the client's or the server's error. With a
  // deadline, the connect and every later read and write of the connection wait at most the
  // time left until it, rounded up to whole seconds.
  static Result<std::unique_ptr<Connection>> Open(const ConnectionSettings& settings,
                                                  const std::optional<Deadline>& deadline);

  // Forgets what the previous operation did, before the pool lends the connection again.
  void BeginOperation() { sent_statement_ = false; }
  bool broken() const { return broken_; }
  bool sent_statement() const { return sent_statement_; }
  // Whether the connection was opened with a deadline, and so carries time limits.
  bool limited() const { return limited_; }

  // Checks that the server answers by a deadline: sends a probe statement without parameters and
  // waits for the socket to become readable until deadline. When no answer came, the answer may
  // still arrive later, so the connection is marked broken.
  Error PingBefore(Deadline deadline);

  Result<StatementHandle> Prepare(std::string_view sql);
  // The statement for sql, kept prepared on this connection; prepared now if it is not yet.
  Result<st_mysql_stmt*> Statement(std::string_view sql);
  // Closes the kept statement for sql, after it failed.
  void Forget(std::string_view sql);
  // Returns false iff the server has closed this idle session or sent it something unasked.
  bool LooksAlive() const;
  Error ExecutePrepared(st_mysql_stmt* statement, std::span<const std::string_view> parameters);
  // Runs sql and reads up to limit of its rows; the rest are discarded.
  Result<std::vector<Row>> Query(std::string_view sql, std::span<const std::string_view> parameters,
                                 size_t limit);
  // Reads up to limit rows of the executed statement.
  Result<std::vector<Row>> FetchRows(st_mysql_stmt* statement, size_t limit);
  // The error for the client's last failure; marks the connection broken when it is lost.
  Error Failure(unsigned number, const char* message);

  std::unique_ptr<st_mysql, ClientCloser> mysql_;
  const bool parse_time_;
  const bool limited_;
  // Set once a statement may have reached the server in the current operation.
  bool sent_statement_ = false;
  // Set when the connection can no longer be used.
  bool broken_ = false;
  // The statements kept prepared, by their text; closed before the session itself.
  std::map<std::string, StatementHandle, std::less<>> statements_;
};

class Pool {
 public:
  // Connections open at once, lent or idle; an operation waits when all are lent, so that a
  // burst of requests cannot use up the server's own connection limit (151 by default).
  static constexpr size_t kMaxOpen = 64;

  // A pool for the server and account in settings. Opens no connection.
  static Result<std::unique_ptr<Pool>> Open(const ConnectionSettings& settings);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Takes a connection (opening one if none is idle), checks that the server answers, and
  // keeps the connection for later use.
  Error Ping();

  // The same within limit (see above): fails once limit has passed without an answer.
  Error Ping(std::chrono::milliseconds limit);

  // Runs operation on a pooled connection and returns its result. The operation may be run up to
  // three times (see above), so each run must start from scratch. Fails without running it when
  // no connection can be opened, or with "sql: database is closed" after Close.
  Error Run(const std::function<Error(Connection&)>& operation);

  // Closes the idle connections; later operations fail. Connections in use are closed when
  // their operation ends.
  void Close();

 private:
  using Deadline = Connection::Deadline;

  explicit Pool(ConnectionSettings settings);

  // Run, giving up before a further attempt, or at the wait for a connection, when there is a
  // deadline and it has passed.
  Error RunBefore(const std::optional<Deadline>& deadline,
                  const std::function<Error(Connection&)>& operation);
  // An idle connection unless fresh is set or none is idle, otherwise a newly opened one (opened
  // with the deadline, if any); waits while kMaxOpen connections are lent out, until the
  // deadline if there is one.
  Result<std::unique_ptr<Connection>> Take(bool fresh, const std::optional<Deadline>& deadline);
  // Takes back a lent connection to keep it idle, or, given nullptr for one that is dropped,
  // frees its place.
  void Release(std::unique_ptr<Connection> connection);

  const ConnectionSettings settings_;
  std::mutex mutex_;
  // Signalled whenever a connection comes back or its place is freed.
  std::condition_variable released_;
  // Guarded by mutex_: whether Close was called, the idle connections (most recent last), and
  // how many connections are open, idle, lent or being opened.
  bool closed_ = false;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;
};

}  // namespace mysql

#endif  // FRIENDLINK_MYSQL_POOL_H_
