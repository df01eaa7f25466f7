#include "mysql/pool.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace mysql {
namespace {

constexpr int kAttempts = 3;

// The bounded ping's probe: a statement the server answers with a bare OK.
constexpr std::string_view kProbe = "DO 1";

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

// The error for a failure as the client reports it: the server's errors carry their number.
Error ClientOrServerError(unsigned number, const char* message) {
  if (IsClientError(number)) return Error::Failure(message);
  return Error::Failure("Error " + std::to_string(number) + ": " + message);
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

// Whether the client library has been set up for use from many threads; done once per process
// before the first connection.
bool LibraryReady() {
  static const bool ready = mysql_library_init(0, nullptr, nullptr) == 0;
  return ready;
}

}  // namespace

void Connection::ClientCloser::operator()(st_mysql* mysql) const { mysql_close(mysql); }

void Connection::StatementCloser::operator()(st_mysql_stmt* statement) const {
  if (mysql_stmt_close(statement) != 0 && connection != nullptr) connection->broken_ = true;
}

Connection::Connection(std::unique_ptr<st_mysql, ClientCloser> mysql, bool parse_time, bool limited)
    : mysql_(std::move(mysql)), parse_time_(parse_time), limited_(limited) {}

Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::Open(const ConnectionSettings& settings,
                                                     const std::optional<Deadline>& deadline) {
  Result<std::unique_ptr<Connection>> result;
  // The client library sends the login name of the process in place of an empty user name,
  // which would sign in as another account than the one configured.
  if (settings.user.empty()) {
    result.error = Error::Failure(
        "empty MySQL user name: the client library would sign in as the operating-system user");
    return result;
  }
  std::unique_ptr<st_mysql, ClientCloser> mysql(mysql_init(nullptr));
  if (mysql == nullptr) {
    result.error = Error::Failure("mysql_init: out of memory");
    return result;
  }
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned local_infile = 0;
  my_bool reconnect = 0;
  if (mysql_optionsv(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol) != 0 ||
      mysql_optionsv(mysql.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4") != 0 ||
      mysql_optionsv(mysql.get(), MYSQL_INIT_COMMAND, kInitCommand) != 0 ||
      mysql_optionsv(mysql.get(), MYSQL_OPT_LOCAL_INFILE, &local_infile) != 0 ||
      mysql_optionsv(mysql.get(), MYSQL_OPT_RECONNECT, &reconnect) != 0 ||
      mysql_optionsv(mysql.get(), MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuthentication) != 0) {
    result.error = Error::Failure("mysql_optionsv: option not supported by the client library");
    return result;
  }
  if (deadline) {
    // The client counts its time limits in whole seconds, and a zero means none.
    const auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - Deadline::clock::now());
    const unsigned seconds = static_cast<unsigned>(std::max<int64_t>(left.count(), 1));
    if (mysql_optionsv(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &seconds) != 0 ||
        mysql_optionsv(mysql.get(), MYSQL_OPT_READ_TIMEOUT, &seconds) != 0 ||
        mysql_optionsv(mysql.get(), MYSQL_OPT_WRITE_TIMEOUT, &seconds) != 0) {
      result.error = Error::Failure("mysql_optionsv: time limits not supported by the client");
      return result;
    }
  }
  const char* database = settings.database.empty() ? nullptr : settings.database.c_str();
  if (mysql_real_connect(mysql.get(), settings.host.c_str(), settings.user.c_str(),
                         settings.password.c_str(), database, settings.port, nullptr,
                         0) == nullptr) {
    result.error = ClientOrServerError(mysql_errno(mysql.get()), mysql_error(mysql.get()));
    return result;
  }
  result.value.reset(new Connection(std::move(mysql), settings.parse_time, deadline.has_value()));
  return result;
}

Error Connection::Failure(unsigned number, const char* message) {
  if (IsClientError(number) || EndsSession(number)) broken_ = true;
  return ClientOrServerError(number, message);
}

Error Connection::Ping() {
  if (mysql_ping(mysql_.get()) != 0) {
    return Failure(mysql_errno(mysql_.get()), mysql_error(mysql_.get()));
  }
  return Error();
}

Error Connection::PingBefore(Deadline deadline) {
  // The client waits for an answer without a bound on a connection opened without one, so the
  // probe is only sent through it (a few bytes into an idle connection's empty send buffer,
  // which do not wait) and the wait for the answer is done here.
  if (mysql_send_query(mysql_.get(), kProbe.data(), kProbe.size()) != 0) {
    return Failure(mysql_errno(mysql_.get()), mysql_error(mysql_.get()));
  }
  pollfd readable{mysql_get_socket(mysql_.get()), POLLIN, 0};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Deadline::clock::now());
    const int ready = ::poll(&readable, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) break;
    if (ready < 0 && errno == EINTR) continue;
    broken_ = true;
    if (ready < 0) return Error::Failure(std::string("poll: ") + std::strerror(errno));
    return Error::Unavailable("sql: no answer from the server within the time limit");
  }
  if (mysql_read_query_result(mysql_.get()) != 0) {
    return Failure(mysql_errno(mysql_.get()), mysql_error(mysql_.get()));
  }
  return Error();
}

Result<Connection::StatementHandle> Connection::Prepare(std::string_view sql) {
  Result<StatementHandle> result;
  result.value = StatementHandle(mysql_stmt_init(mysql_.get()), StatementCloser{this});
  if (result.value == nullptr) {
    result.error = Failure(mysql_errno(mysql_.get()), mysql_error(mysql_.get()));
    return result;
  }
  if (mysql_stmt_prepare(result.value.get(), sql.data(), sql.size()) != 0) {
    result.error =
        Failure(mysql_stmt_errno(result.value.get()), mysql_stmt_error(result.value.get()));
  }
  return result;
}

Error Connection::ExecutePrepared(st_mysql_stmt* statement,
                                  std::span<const std::string_view> parameters) {
  const unsigned long expected = mysql_stmt_param_count(statement);
  if (expected != parameters.size()) {
    return Error::Failure("sql: expected " + std::to_string(expected) + " arguments, got " +
                          std::to_string(parameters.size()));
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
    return Failure(mysql_stmt_errno(statement), mysql_stmt_error(statement));
  }
  sent_statement_ = true;
  if (mysql_stmt_execute(statement) != 0) {
    return Failure(mysql_stmt_errno(statement), mysql_stmt_error(statement));
  }
  return Error();
}

Result<std::vector<Row>> Connection::FetchRows(st_mysql_stmt* statement, size_t limit) {
  Result<std::vector<Row>> result;
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> metadata(
      mysql_stmt_result_metadata(statement), &mysql_free_result);
  if (metadata == nullptr) {
    if (mysql_stmt_errno(statement) != 0) {
      result.error = Failure(mysql_stmt_errno(statement), mysql_stmt_error(statement));
    }
    return result;
  }
  const unsigned count = mysql_num_fields(metadata.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(metadata.get());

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
    return result;
  }
  while (result.value.size() < limit) {
    int fetched = mysql_stmt_fetch(statement);
    if (fetched == MYSQL_NO_DATA) return result;
    if (fetched != 0 && fetched != MYSQL_DATA_TRUNCATED) {
      result.error = Failure(mysql_stmt_errno(statement), mysql_stmt_error(statement));
      return result;
    }

    Row& row = result.value.emplace_back(count);
    for (unsigned i = 0; i < count; ++i) {
      ColumnBuffer& buffer = buffers[i];
      row[i].name.assign(fields[i].name, fields[i].name_length);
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
          buffer.bytes.resize(buffer.length);
          if (buffer.length > 0) {
            binds[i].buffer = buffer.bytes.data();
            binds[i].buffer_length = buffer.length;
            if (mysql_stmt_fetch_column(statement, &binds[i], i, 0) != 0) {
              result.error = Failure(mysql_stmt_errno(statement), mysql_stmt_error(statement));
              return result;
            }
          }
          row[i].value = std::move(buffer.bytes);
          break;
      }
    }
  }
  return result;
}

Result<st_mysql_stmt*> Connection::Statement(std::string_view sql) {
  auto kept = statements_.find(sql);
  if (kept != statements_.end()) return {kept->second.get(), Error()};
  Result<StatementHandle> prepared = Prepare(sql);
  if (!prepared.ok()) return {nullptr, prepared.error};
  st_mysql_stmt* statement = prepared.value.get();
  statements_.emplace(std::string(sql), std::move(prepared.value));
  return {statement, Error()};
}

void Connection::Forget(std::string_view sql) {
  auto kept = statements_.find(sql);
  if (kept != statements_.end()) statements_.erase(kept);
}

bool Connection::LooksAlive() const {
  // An idle session has nothing to read: end of stream, or a notice such as the server's idle
  // timeout, means the server has closed it.
  char byte;
  ssize_t received = ::recv(mysql_get_socket(mysql_.get()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Result<uint64_t> Connection::Execute(std::string_view sql,
                                     std::initializer_list<std::string_view> parameters) {
  Result<st_mysql_stmt*> statement = Statement(sql);
  if (!statement.ok()) return {0, statement.error};
  Error executed = ExecutePrepared(statement.value, parameters);
  if (!executed.ok()) {
    Forget(sql);
    return {0, executed};
  }
  return {mysql_stmt_affected_rows(statement.value), Error()};
}

Result<std::optional<Row>> Connection::QueryFirstRow(
    std::string_view sql, std::initializer_list<std::string_view> parameters) {
  Result<std::vector<Row>> rows = Query(sql, parameters, 1);
  if (!rows.ok() || rows.value.empty()) return {std::nullopt, rows.error};
  return {std::move(rows.value.front()), Error()};
}

Result<std::vector<Row>> Connection::QueryRows(std::string_view sql,
                                               std::span<const std::string_view> parameters) {
  return Query(sql, parameters, std::numeric_limits<size_t>::max());
}

Result<std::vector<Row>> Connection::Query(std::string_view sql,
                                           std::span<const std::string_view> parameters,
                                           size_t limit) {
  Result<st_mysql_stmt*> statement = Statement(sql);
  if (!statement.ok()) return {{}, statement.error};
  Error executed = ExecutePrepared(statement.value, parameters);
  if (!executed.ok()) {
    Forget(sql);
    return {{}, executed};
  }
  Result<std::vector<Row>> rows = FetchRows(statement.value, limit);
  // Discards the rows beyond the limit, so the statement can run again.
  if (mysql_stmt_free_result(statement.value) != 0 || !rows.ok()) Forget(sql);
  return rows;
}

Pool::Pool(ConnectionSettings settings) : settings_(std::move(settings)) {}

Pool::~Pool() { Close(); }

Result<std::unique_ptr<Pool>> Pool::Open(const ConnectionSettings& settings) {
  Result<std::unique_ptr<Pool>> result;
  if (!LibraryReady()) {
    result.error = Error::Failure("mysql_library_init failed");
    return result;
  }
  result.value.reset(new Pool(settings));
  return result;
}

Result<std::unique_ptr<Connection>> Pool::Take(bool fresh,
                                               const std::optional<Deadline>& deadline) {
  std::unique_ptr<Connection> replaced;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (closed_) return {nullptr, Error::Failure("sql: database is closed")};
      if (!fresh && !idle_.empty()) {
        std::unique_ptr<Connection> connection = std::move(idle_.back());
        idle_.pop_back();
        return {std::move(connection), Error()};
      }
      if (open_ < kMaxOpen) {
        ++open_;
        break;
      }
      // A fresh connection may take the place of an idle one.
      if (!idle_.empty()) {
        replaced = std::move(idle_.front());
        idle_.erase(idle_.begin());
        break;
      }
      if (!deadline) {
        released_.wait(lock);
      } else if (released_.wait_until(lock, *deadline) == std::cv_status::timeout) {
        return {nullptr, Error::Unavailable("sql: no free connection within the time limit")};
      }
    }
  }
  // Opening and closing talk to the server, so they happen outside the lock.
  replaced.reset();
  Result<std::unique_ptr<Connection>> opened = Connection::Open(settings_, deadline);
  if (!opened.ok()) Release(nullptr);
  return opened;
}

void Pool::Release(std::unique_ptr<Connection> connection) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (connection != nullptr && !closed_) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  released_.notify_one();
  lock.unlock();
  connection.reset();
}

Error Pool::Run(const std::function<Error(Connection&)>& operation) {
  return RunBefore(std::nullopt, operation);
}

Error Pool::RunBefore(const std::optional<Deadline>& deadline,
                      const std::function<Error(Connection&)>& operation) {
  Error error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (deadline && attempt > 1 && Deadline::clock::now() >= *deadline) return error;
    Result<std::unique_ptr<Connection>> taken = Take(attempt == kAttempts, deadline);
    if (!taken.ok()) return taken.error;
    Connection& connection = *taken.value;
    // A session the server closed while it was idle counts as an attempt that failed at once.
    if (!connection.LooksAlive()) {
      Release(nullptr);
      error = Error::Failure("driver: bad connection");
      continue;
    }
    connection.BeginOperation();
    error = operation(connection);
    const bool usable = !connection.broken();
    const bool sent = connection.sent_statement();
    // A connection with time limits keeps them for its life, so it is not kept for others.
    Release(usable && !connection.limited() ? std::move(taken.value) : nullptr);
    if (usable || sent) return error;
  }
  return error;
}

Error Pool::Ping() {
  return Run([](Connection& connection) { return connection.Ping(); });
}

Error Pool::Ping(std::chrono::milliseconds limit) {
  const Deadline deadline = Deadline::clock::now() + limit;
  return RunBefore(deadline,
                   [deadline](Connection& connection) { return connection.PingBefore(deadline); });
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    closing.swap(idle_);
    open_ -= closing.size();
  }
  released_.notify_all();
}

}  // namespace mysql
