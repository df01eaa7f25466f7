#include "mysql/session.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "io/watched_socket.h"
#include "mysql/socket_watch.h"

namespace mysql {
namespace {

namespace asio = boost::asio;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr char kInitCommand[] = "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci";
constexpr char kAllowedAuthentication[] =
    "mysql_native_password,caching_sha2_password,sha256_password";

bool IsClientError(unsigned number) {
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) ||
         (number >= CER_MIN_ERROR && number <= CER_MAX_ERROR);
}

// MySQL's notice, sent before it closes a session that was idle too long.
constexpr unsigned kClientInteractionTimeout = 4031;

// Server errors after which the server closes the session.
bool EndsSession(unsigned number) {
  return number == ER_SERVER_SHUTDOWN || number == ER_CONNECTION_KILLED ||
         number == kClientInteractionTimeout || number == ER_NET_PACKET_TOO_LARGE ||
         number == ER_NET_READ_ERROR || number == ER_NET_READ_INTERRUPTED ||
         number == ER_NET_ERROR_ON_WRITE || number == ER_NET_WRITE_INTERRUPTED;
}

// The error for a failure as the client reports it: the server's errors carry their number, and
// a duplicate key or a lost write (a deadlock; a cluster reports its conflicting writes so) their
// kind.
base::Error ClientOrServerError(unsigned number, const char* message) {
  if (IsClientError(number)) return base::Error::Failure(message);
  std::string text = "Error " + std::to_string(number) + ": " + message;
  if (number == ER_DUP_ENTRY) return base::Error::Duplicate(std::move(text));
  if (number == ER_LOCK_DEADLOCK) return base::Error::Conflict(std::move(text));
  return base::Error::Failure(std::move(text));
}

bool IsInteger(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool IsDateTime(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return true;
    default:
      return false;
  }
}

// Where the client writes one column of the fetched row.
struct ColumnBuffer {
  enum class Kind { kInteger, kDateTime, kBytes } kind = Kind::kBytes;
  long long integer = 0;
  MYSQL_TIME time{};
  std::string bytes;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool truncated = 0;
};

}  // namespace

Deadline Deadline::After(std::chrono::milliseconds limit) {
  const Clock::time_point now = Clock::now();
  // Compared in milliseconds, as the limit in the clock's finer unit might not fit.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (limit >= room) return Deadline{Clock::time_point::max(), limit};
  return Deadline{now + limit, limit};
}

std::string Deadline::Text() const {
  const long long milliseconds = limit.count();
  const std::string amount = milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + "s"
                                                      : std::to_string(milliseconds) + "ms";
  return "database operation timed out after " + amount;
}

void Session::ClientCloser::operator()(st_mysql* mysql) const { mysql_close(mysql); }

void Session::StatementCloser::operator()(st_mysql_stmt* statement) const {
  mysql_stmt_close(statement);
}

Session::Session(std::unique_ptr<st_mysql, ClientCloser> mysql, bool parse_time)
    : mysql_(std::move(mysql)), parse_time_(parse_time), watch_(std::make_unique<SocketWatch>()) {}

// The socket is given back by the loop before the client closes it. The session is closed
// before the statements go, so that those still kept are only freed, without a message each to
// the server.
Session::~Session() {
  watch_.reset();
  mysql_.reset();
}

const void* Session::loop() const { return watch_->loop(); }

Awaitable<base::Result<std::unique_ptr<Session>>> Session::Open(const ConnectionSettings& settings,
                                                                const Deadline& deadline) {
  base::Result<std::unique_ptr<Session>> result;
  // The client library sends the login name of the process in place of an empty user name,
  // which would sign in as another account than the one configured.
  if (settings.user.empty()) {
    result.error = base::Error::Failure(
        "empty MySQL user name: the client library would sign in as the operating-system user");
    co_return result;
  }
  std::unique_ptr<st_mysql, ClientCloser> mysql(mysql_init(nullptr));
  if (mysql == nullptr) {
    result.error = base::Error::Failure("mysql_init: out of memory");
    co_return result;
  }
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned local_infile = 0;
  my_bool reconnect = 0;
  if (mysql_optionsv(mysql.get(), MYSQL_OPT_NONBLOCK, 0) != 0 ||
      mysql_optionsv(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol) != 0 ||
      mysql_optionsv(mysql.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4") != 0 ||
      mysql_optionsv(mysql.get(), MYSQL_INIT_COMMAND, kInitCommand) != 0 ||
      mysql_optionsv(mysql.get(), MYSQL_OPT_LOCAL_INFILE, &local_infile) != 0 ||
      mysql_optionsv(mysql.get(), MYSQL_OPT_RECONNECT, &reconnect) != 0 ||
      mysql_optionsv(mysql.get(), MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuthentication) != 0) {
    result.error =
        base::Error::Failure("mysql_optionsv: option not supported by the client library");
    co_return result;
  }
  // The session's own Complete drives the connect, so that it waits like every later call.
  std::unique_ptr<Session> session(new Session(std::move(mysql), settings.parse_time));
  session->deadline_ = deadline;
  st_mysql* client = session->mysql_.get();
  st_mysql* connected = nullptr;
  const char* database = settings.database.empty() ? nullptr : settings.database.c_str();
  const Resume resume = [&](int ready) {
    return mysql_real_connect_cont(&connected, client, ready);
  };
  base::Error waited = co_await session->Complete(
      mysql_real_connect_start(&connected, client, settings.host.c_str(), settings.user.c_str(),
                               settings.password.c_str(), database, settings.port, nullptr, 0),
      resume);
  if (!waited.ok()) {
    result.error = waited;
  } else if (connected == nullptr) {
    result.error = ClientOrServerError(mysql_errno(client), mysql_error(client));
  } else {
    session->connected_ = true;
    result.value = std::move(session);
  }
  co_return result;
}

base::Error Session::Failure(unsigned number, const char* message) {
  if (IsClientError(number) || EndsSession(number)) broken_ = true;
  return ClientOrServerError(number, message);
}

Awaitable<base::Result<int>> Session::WaitFor(int status) {
  const Deadline::Clock::time_point now = Deadline::Clock::now();
  if (now >= deadline_.at) co_return TimedOut();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The client's own timer, when it keeps one, and the deadline: whichever comes first ends the
  // wait.
  Deadline::Clock::time_point until = deadline_.at;
  bool client_timer = false;
  if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
    const Deadline::Clock::time_point timeout =
        now + std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_.get()));
    if (timeout < until) {
      until = timeout;
      client_timer = true;
    }
  }
  // Without TLS the client waits for one direction at a time.
  const bool reading = (status & MYSQL_WAIT_READ) != 0;
  const io::WatchedSocket::Direction direction =
      reading ? io::WatchedSocket::kRead : io::WatchedSocket::kWrite;
  const int ready = reading ? MYSQL_WAIT_READ : MYSQL_WAIT_WRITE;
  boost::system::error_code failed;
  // While it connects, the client may close a socket and open another, so each wait watches the
  // socket of the moment, for that wait alone.
  std::optional<io::WatchedSocket> connecting;
  io::WatchedSocket* socket = nullptr;
  if (connected_) {
    socket = watch_->On(executor, mysql_get_socket(mysql_.get()), failed);
  } else {
    connecting.emplace(executor, mysql_get_socket(mysql_.get()), failed);
    if (!failed) socket = &*connecting;
  }
  if (socket == nullptr) {
    broken_ = true;
    co_return base::Result<int>{
        0, base::Error::Failure("sql: watching the connection: " + failed.message())};
  }
  // The coroutine waits on the timer, which the socket's handler cancels when the socket is
  // ready first: a plain handler and one suspension, as every exchange with the server takes
  // this path.
  asio::steady_timer timer(executor, until);
  std::optional<boost::system::error_code> socket_waited;
  const auto on_socket = [&socket_waited, &timer](boost::system::error_code error) {
    socket_waited = error;
    timer.cancel();
  };
  socket->AsyncWait(direction, on_socket);
  co_await timer.async_wait(kNoThrow);
  const bool in_time = socket_waited.has_value();
  if (!in_time) {
    // The socket's handler refers to this frame, so it runs before the frame goes; a cancelled
    // wait's handler is queued at once.
    socket->Cancel();
    while (!socket_waited) co_await asio::post(executor, kNoThrow);
  }
  failed = *socket_waited;
  if (!in_time && failed) {
    if (client_timer) co_return base::Result<int>{MYSQL_WAIT_TIMEOUT, base::Error()};
    co_return TimedOut();
  }
  if (failed) {
    broken_ = true;
    co_return base::Result<int>{
        0, base::Error::Failure("sql: waiting for the server: " + failed.message())};
  }
  co_return base::Result<int>{ready, base::Error()};
}

base::Result<int> Session::TimedOut() {
  broken_ = true;
  // The loop lets go of the socket before the client, told of the time-out, closes it.
  watch_->Unwatch();
  return base::Result<int>{0, base::Error::Unavailable(deadline_.Text())};
}

Awaitable<base::Error> Session::Complete(int status, const Resume& resume) {
  base::Error failed;
  while (status != 0) {
    // After a failed wait the call is continued as timed out: each of its waits then fails at
    // once, and the client ends the call with its state in order for the close.
    int ready = MYSQL_WAIT_TIMEOUT;
    if (failed.ok()) {
      base::Result<int> waited = co_await WaitFor(status);
      failed = waited.error;
      if (failed.ok()) ready = waited.value;
    }
    status = resume(ready);
  }
  co_return failed;
}

Awaitable<base::Error> Session::AsyncPing() {
  int failed = 0;
  st_mysql* client = mysql_.get();
  const Resume resume = [&](int ready) { return mysql_ping_cont(&failed, client, ready); };
  base::Error waited = co_await Complete(mysql_ping_start(&failed, client), resume);
  if (!waited.ok()) co_return waited;
  if (failed != 0) co_return Failure(mysql_errno(client), mysql_error(client));
  co_return base::Error();
}

Awaitable<base::Result<Session::StatementHandle>> Session::Prepare(std::string_view sql) {
  base::Result<StatementHandle> result;
  result.value = StatementHandle(mysql_stmt_init(mysql_.get()));
  st_mysql_stmt* statement = result.value.get();
  if (statement == nullptr) {
    result.error = Failure(mysql_errno(mysql_.get()), mysql_error(mysql_.get()));
    co_return result;
  }
  int failed = 0;
  const Resume resume = [&](int ready) {
    return mysql_stmt_prepare_cont(&failed, statement, ready);
  };
  result.error = co_await Complete(
      mysql_stmt_prepare_start(&failed, statement, sql.data(), sql.size()), resume);
  if (result.error.ok() && failed != 0) {
    result.error = Failure(mysql_stmt_errno(statement), mysql_stmt_error(statement));
  }
  if (!result.error.ok()) co_await Discard(result.value);
  co_return result;
}

Awaitable<void> Session::Discard(StatementHandle& statement) {
  if (statement == nullptr) co_return;
  st_mysql_stmt* closing = statement.release();
  my_bool failed = 0;
  const Resume resume = [&](int ready) { return mysql_stmt_close_cont(&failed, closing, ready); };
  base::Error waited = co_await Complete(mysql_stmt_close_start(&failed, closing), resume);
  if (!waited.ok() || failed != 0) broken_ = true;
}

Awaitable<base::Error> Session::ExecutePrepared(st_mysql_stmt* statement,
                                                std::span<const std::string_view> parameters) {
  const unsigned long expected = mysql_stmt_param_count(statement);
  if (expected != parameters.size()) {
    co_return base::Error::Failure("sql: expected " + std::to_string(expected) +
                                   " arguments, got " + std::to_string(parameters.size()));
  }
  std::vector<MYSQL_BIND> binds(parameters.size());
  std::vector<unsigned long> lengths(parameters.size());
  size_t index = 0;
  for (std::string_view parameter : parameters) {
    MYSQL_BIND& bind = binds[index];
    std::memset(&bind, 0, sizeof bind);
    lengths[index] = parameter.size();
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = const_cast<char*>(parameter.data());
    bind.buffer_length = parameter.size();
    bind.length = &lengths[index];
    ++index;
  }
  if (!binds.empty() && mysql_stmt_bind_param(statement, binds.data()) != 0) {
    co_return Failure(mysql_stmt_errno(statement), mysql_stmt_error(statement));
  }
  sent_statement_ = true;
  int failed = 0;
  const Resume resume = [&](int ready) {
    return mysql_stmt_execute_cont(&failed, statement, ready);
  };
  base::Error waited = co_await Complete(mysql_stmt_execute_start(&failed, statement), resume);
  if (!waited.ok()) co_return waited;
  if (failed != 0) co_return Failure(mysql_stmt_errno(statement), mysql_stmt_error(statement));
  co_return base::Error();
}

Awaitable<base::Result<Rows>> Session::FetchRows(st_mysql_stmt* statement, size_t limit) {
  base::Result<Rows> result;
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> metadata(
      mysql_stmt_result_metadata(statement), &mysql_free_result);
  if (metadata == nullptr) {
    if (mysql_stmt_errno(statement) != 0) {
      result.error = Failure(mysql_stmt_errno(statement), mysql_stmt_error(statement));
    }
    co_return result;
  }
  const unsigned count = mysql_num_fields(metadata.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(metadata.get());
  std::vector<std::string> names;
  names.reserve(count);
  for (unsigned i = 0; i < count; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
  result.value = Rows(std::move(names));

  std::vector<ColumnBuffer> buffers(count);
  std::vector<MYSQL_BIND> binds(count);
  for (unsigned i = 0; i < count; ++i) {
    ColumnBuffer& buffer = buffers[i];
    MYSQL_BIND& bind = binds[i];
    std::memset(&bind, 0, sizeof bind);
    bind.is_null = &buffer.is_null;
    bind.length = &buffer.length;
    bind.error = &buffer.truncated;
    if (IsInteger(fields[i].type)) {
      buffer.kind = ColumnBuffer::Kind::kInteger;
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &buffer.integer;
      bind.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    } else if (parse_time_ && IsDateTime(fields[i].type)) {
      buffer.kind = ColumnBuffer::Kind::kDateTime;
      bind.buffer_type = MYSQL_TYPE_DATETIME;
      bind.buffer = &buffer.time;
    } else {
      // The length is learnt from the fetch; the bytes are read afterwards.
      bind.buffer_type = MYSQL_TYPE_STRING;
    }
  }
  if (count > 0 && mysql_stmt_bind_result(statement, binds.data()) != 0) {
    result.error = Failure(mysql_stmt_errno(statement), mysql_stmt_error(statement));
    co_return result;
  }
  int fetched = 0;
  const Resume resume = [&](int ready) {
    return mysql_stmt_fetch_cont(&fetched, statement, ready);
  };
  while (result.value.size() < limit) {
    // A row the client has already received is taken at once; only for one still on its way
    // does the coroutine wait.
    const int status = mysql_stmt_fetch_start(&fetched, statement);
    if (status != 0) {
      result.error = co_await Complete(status, resume);
      if (!result.error.ok()) co_return result;
    }
    if (fetched == MYSQL_NO_DATA) co_return result;
    if (fetched != 0 && fetched != MYSQL_DATA_TRUNCATED) {
      result.error = Failure(mysql_stmt_errno(statement), mysql_stmt_error(statement));
      co_return result;
    }

    Row row = result.value.Append();
    for (unsigned i = 0; i < count; ++i) {
      ColumnBuffer& buffer = buffers[i];
      if (buffer.is_null) continue;
      switch (buffer.kind) {
        case ColumnBuffer::Kind::kInteger:
          if (binds[i].is_unsigned) {
            row[i].value = static_cast<uint64_t>(buffer.integer);
          } else {
            row[i].value = static_cast<int64_t>(buffer.integer);
          }
          break;
        case ColumnBuffer::Kind::kDateTime:
          row[i].value = DateTime{static_cast<int>(buffer.time.year),
                                  static_cast<int>(buffer.time.month),
                                  static_cast<int>(buffer.time.day),
                                  static_cast<int>(buffer.time.hour),
                                  static_cast<int>(buffer.time.minute),
                                  static_cast<int>(buffer.time.second),
                                  static_cast<unsigned>(buffer.time.second_part)};
          break;
        case ColumnBuffer::Kind::kBytes:
          // The fetched row is already read; its columns are copied out without waiting.
          buffer.bytes.resize(buffer.length);
          if (buffer.length > 0) {
            binds[i].buffer = buffer.bytes.data();
            binds[i].buffer_length = buffer.length;
            if (mysql_stmt_fetch_column(statement, &binds[i], i, 0) != 0) {
              result.error = Failure(mysql_stmt_errno(statement), mysql_stmt_error(statement));
              co_return result;
            }
          }
          row[i].value = std::move(buffer.bytes);
          break;
      }
    }
  }
  co_return result;
}

Awaitable<base::Result<st_mysql_stmt*>> Session::Statement(std::string_view sql) {
  auto kept = statements_.find(sql);
  if (kept != statements_.end())
    co_return base::Result<st_mysql_stmt*>{kept->second.get(), base::Error()};
  base::Result<StatementHandle> prepared = co_await Prepare(sql);
  if (!prepared.ok()) co_return base::Result<st_mysql_stmt*>{nullptr, prepared.error};
  st_mysql_stmt* statement = prepared.value.get();
  statements_.emplace(std::string(sql), std::move(prepared.value));
  co_return base::Result<st_mysql_stmt*>{statement, base::Error()};
}

Awaitable<void> Session::Forget(std::string_view sql) {
  auto kept = statements_.find(sql);
  if (kept == statements_.end()) co_return;
  StatementHandle statement = std::move(kept->second);
  statements_.erase(kept);
  co_await Discard(statement);
}

bool Session::LooksAlive() const {
  // An idle session has nothing to read: end of stream, or a notice such as the server's idle
  // timeout, means the server has closed it.
  char byte;
  ssize_t received = ::recv(mysql_get_socket(mysql_.get()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Awaitable<base::Result<uint64_t>> Session::AsyncExecute(
    std::string_view sql, std::span<const std::string_view> parameters) {
  base::Result<st_mysql_stmt*> statement = co_await Statement(sql);
  if (!statement.ok()) co_return base::Result<uint64_t>{0, statement.error};
  base::Error executed = co_await ExecutePrepared(statement.value, parameters);
  if (!executed.ok()) {
    co_await Forget(sql);
    co_return base::Result<uint64_t>{0, executed};
  }
  co_return base::Result<uint64_t>{mysql_stmt_affected_rows(statement.value), base::Error()};
}

Awaitable<base::Result<Rows>> Session::AsyncQueryFirstRow(
    std::string_view sql, std::span<const std::string_view> parameters) {
  base::Result<Rows> rows = co_await Query(sql, parameters, 1);
  if (!rows.ok()) rows.value = Rows();
  co_return rows;
}

Awaitable<base::Result<Rows>> Session::AsyncQueryRows(
    std::string_view sql, std::span<const std::string_view> parameters) {
  return Query(sql, parameters, std::numeric_limits<size_t>::max());
}

Awaitable<base::Result<Rows>> Session::Query(std::string_view sql,
                                             std::span<const std::string_view> parameters,
                                             size_t limit) {
  base::Result<st_mysql_stmt*> statement = co_await Statement(sql);
  if (!statement.ok()) co_return base::Result<Rows>{{}, statement.error};
  base::Error executed = co_await ExecutePrepared(statement.value, parameters);
  if (!executed.ok()) {
    co_await Forget(sql);
    co_return base::Result<Rows>{{}, executed};
  }
  base::Result<Rows> rows = co_await FetchRows(statement.value, limit);
  // Discards the rows beyond the limit, so the statement can run again.
  my_bool failed = 0;
  st_mysql_stmt* fetched = statement.value;
  const Resume resume = [&](int ready) {
    return mysql_stmt_free_result_cont(&failed, fetched, ready);
  };
  base::Error freed = co_await Complete(mysql_stmt_free_result_start(&failed, fetched), resume);
  if (!freed.ok() || failed != 0 || !rows.ok()) co_await Forget(sql);
  co_return rows;
}

}  // namespace mysql
