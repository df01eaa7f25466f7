// raw_select: the database's own ceiling for the service's two read paths, measured with nothing
// but MariaDB Connector/C in between.
//
//   raw_select concurrent --ids=FILE [--threads=64] [--seconds=10] CONNECTION
//     Each thread opens its own connection, keeps "SELECT token FROM tokens where discord_id = ?"
//     prepared and runs it for random IDs from FILE until the time is up. Prints the number of
//     queries, the rate and the 50th and 99th percentile latency.
//
//   raw_select sequential --ids=FILE [--repeats=5] [--warmup=0] CONNECTION
//     One connection runs "SELECT id, created_at, discord_id, friend_code FROM users where
//     discord_id = ?" (kept prepared) for every ID of FILE in file order, one after another: the
//     bulk lookup done one ID at a time, against which the service's batched statements are
//     measured. Repeated, it prints each measured run's time and the median; the --warmup runs
//     go first, unmeasured.
//
//   raw_select batched --ids=FILE [--batch=1000] [--repeats=5] [--warmup=0] CONNECTION
//     The same lookup as the service makes it: one connection keeps the service's statement for
//     BATCH Discord IDs prepared (the IDs and their positions as a derived table joined to users,
//     every parameter bound as text) and runs it for each BATCH IDs of FILE in turn, so 10 times
//     for 10,000 IDs. Output as for "sequential".
//
//   CONNECTION: --host=127.0.0.1 --port=3306 --user=NAME --database=NAME; the password is read
//   from the environment variable BENCH_MYSQL_PASS so that it does not show in the process list.
//
//   raw_select serve --listen=PORT --answer=not-found|token [--seconds=S] [CONNECTION]
//     The barest server of one thread per connection, to show what that design allows on this
//     machine: each thread reads requests with one recv and answers each with one send, for S
//     seconds (600). "not-found" answers every request with the router's 404, "token" looks the
//     Discord ID of "GET /api/v1/token/ID" up with the statement of "concurrent", on a connection
//     of the thread's own, and answers with the token as a JSON string.
//
// FILE holds one Discord ID per line. Every lookup must find its row: a miss or a failed statement
// ends the program with exit status 1, so a broken data set cannot pass for a fast database.
// Output lines are KEY=VALUE pairs separated by spaces, for the bench script to read.
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "bench/tool_support.h"
#include "links/link_statements.h"

namespace {

using bench::ParseNumber;
using Clock = std::chrono::steady_clock;

struct ConnectionSettings {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
};

struct ConnectionCloser {
  void operator()(MYSQL* connection) const { mysql_close(connection); }
};
struct StatementCloser {
  void operator()(MYSQL_STMT* statement) const { mysql_stmt_close(statement); }
};

// One connection with one statement kept prepared, each of its text parameters bound once to an
// in-place buffer and every result column bound as text. Not thread-safe: one per thread.
class PreparedLookup {
 public:
  static base::Result<std::unique_ptr<PreparedLookup>> Open(const ConnectionSettings& settings,
                                                            std::string_view statement_text) {
    auto lookup = std::unique_ptr<PreparedLookup>(new PreparedLookup);
    lookup->connection_.reset(mysql_init(nullptr));
    if (!lookup->connection_) return {nullptr, base::Error::Failure("mysql_init failed")};
    MYSQL* connection = lookup->connection_.get();
    mysql_optionsv(connection, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // A server that stops answering ends the run instead of hanging it.
    unsigned int timeout_s = 30;
    mysql_optionsv(connection, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_s);
    mysql_optionsv(connection, MYSQL_OPT_READ_TIMEOUT, &timeout_s);
    mysql_optionsv(connection, MYSQL_OPT_WRITE_TIMEOUT, &timeout_s);
    if (!mysql_real_connect(connection, settings.host.c_str(), settings.user.c_str(),
                            settings.password.c_str(), settings.database.c_str(), settings.port,
                            nullptr, 0)) {
      return {nullptr, base::Error::Failure(std::string("connect: ") + mysql_error(connection))};
    }
    lookup->statement_.reset(mysql_stmt_init(connection));
    MYSQL_STMT* statement = lookup->statement_.get();
    if (!statement) return {nullptr, base::Error::Failure("mysql_stmt_init failed")};
    if (mysql_stmt_prepare(statement, statement_text.data(), statement_text.size()) != 0) {
      return {nullptr, lookup->StatementError("prepare")};
    }
    BindText(mysql_stmt_param_count(statement), lookup->parameters_, lookup->parameter_binds_);
    if (!lookup->parameters_.empty() &&
        mysql_stmt_bind_param(statement, lookup->parameter_binds_.data()) != 0) {
      return {nullptr, lookup->StatementError("bind parameter")};
    }
    BindText(mysql_stmt_field_count(statement), lookup->columns_, lookup->results_);
    if (mysql_stmt_bind_result(statement, lookup->results_.data()) != 0) {
      return {nullptr, lookup->StatementError("bind result")};
    }
    return {std::move(lookup), base::Error()};
  }

  // The first column of the last row Run read.
  std::string_view FirstColumn() const { return {columns_[0].text, columns_[0].length}; }

  // Runs the statement with parameters, one for each of its placeholders, and reads every row.
  // Returns the number of rows whose first column is not NULL.
  base::Result<size_t> Run(std::span<const std::string_view> parameters) {
    if (parameters.size() != parameters_.size()) {
      return {0, base::Error::Failure("the statement takes " + std::to_string(parameters_.size()) +
                                      " parameters, not " + std::to_string(parameters.size()))};
    }
    for (size_t i = 0; i < parameters.size(); ++i) {
      if (parameters[i].size() > sizeof parameters_[i].text) {
        return {0, base::Error::Failure("parameter too long: " + std::string(parameters[i]))};
      }
      std::memcpy(parameters_[i].text, parameters[i].data(), parameters[i].size());
      parameters_[i].length = parameters[i].size();
    }
    MYSQL_STMT* statement = statement_.get();
    if (mysql_stmt_execute(statement) != 0) return {0, StatementError("execute")};
    size_t found = 0;
    for (;;) {
      int status = mysql_stmt_fetch(statement);
      if (status == MYSQL_NO_DATA) break;
      if (status == 1) {
        base::Error error = StatementError("fetch");
        mysql_stmt_free_result(statement);
        return {0, error};
      }
      if (!columns_[0].is_null) ++found;
    }
    mysql_stmt_free_result(statement);
    return {found, base::Error()};
  }

  // Runs the statement for its one parameter, discord_id. Returns true iff a row came back.
  base::Result<bool> Find(std::string_view discord_id) {
    base::Result<size_t> rows = Run({&discord_id, 1});
    return {rows.value > 0, rows.error};
  }

 private:
  struct TextBuffer {
    char text[64];
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool truncated = 0;
  };

  PreparedLookup() = default;

  // Makes count text buffers and binds for them, each bind pointing at its buffer.
  static void BindText(unsigned count, std::vector<TextBuffer>& buffers,
                       std::vector<MYSQL_BIND>& binds) {
    buffers.resize(count);
    binds.assign(count, MYSQL_BIND{});
    for (unsigned i = 0; i < count; ++i) {
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = buffers[i].text;
      binds[i].buffer_length = sizeof buffers[i].text;
      binds[i].length = &buffers[i].length;
      binds[i].is_null = &buffers[i].is_null;
      binds[i].error = &buffers[i].truncated;
    }
  }

  base::Error StatementError(std::string_view step) const {
    return base::Error::Failure(std::string(step) + ": " + mysql_stmt_error(statement_.get()));
  }

  std::unique_ptr<MYSQL, ConnectionCloser> connection_;
  std::unique_ptr<MYSQL_STMT, StatementCloser> statement_;
  std::vector<TextBuffer> parameters_;
  std::vector<MYSQL_BIND> parameter_binds_;
  std::vector<TextBuffer> columns_;
  std::vector<MYSQL_BIND> results_;
};

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Value at fraction (0..1] of sorted, nearest-rank.
double Percentile(const std::vector<double>& sorted, double fraction) {
  size_t rank = static_cast<size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// Collects the first failure of any worker; later ones are dropped.
class FirstError {
 public:
  void Set(const base::Error& error) {
    std::lock_guard lock(mutex_);
    if (error_.ok()) error_ = error;
  }
  base::Error Get() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  base::Error error_;
};

struct WorkerOutcome {
  std::vector<double> latencies_ms;
};

int RunConcurrent(const ConnectionSettings& settings, const std::vector<std::string>& ids,
                  int threads, double seconds) {
  FirstError first_error;
  std::atomic<bool> stop{false};
  std::vector<WorkerOutcome> outcomes(threads);
  Clock::time_point started;
  // Every worker connects and prepares before the clock starts; the main thread starts it.
  std::barrier ready(threads + 1);
  std::barrier finished(threads + 1);
  std::vector<std::jthread> workers;
  for (int index = 0; index < threads; ++index) {
    workers.emplace_back([&, index] {
      auto opened = PreparedLookup::Open(settings, links::kGetTokenByDiscordId);
      if (!opened.ok()) first_error.Set(opened.error);
      ready.arrive_and_wait();
      if (opened.ok()) {
        std::mt19937_64 random(0x5eed + index);
        std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
        std::vector<double>& latencies = outcomes[index].latencies_ms;
        latencies.reserve(1 << 16);
        while (!stop.load(std::memory_order_relaxed)) {
          const std::string& id = ids[pick(random)];
          Clock::time_point before = Clock::now();
          base::Result<bool> found = opened.value->Find(id);
          latencies.push_back(Milliseconds(Clock::now() - before));
          if (!found.ok()) {
            first_error.Set(found.error);
            break;
          }
          if (!found.value) {
            first_error.Set(base::Error::Failure("no token for " + id));
            break;
          }
        }
      }
      finished.arrive_and_wait();
    });
  }
  ready.arrive_and_wait();
  started = Clock::now();
  Clock::time_point deadline =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < deadline && first_error.Get().ok()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  finished.arrive_and_wait();
  double elapsed_s = Milliseconds(Clock::now() - started) / 1000.0;
  workers.clear();
  if (base::Error error = first_error.Get(); !error.ok()) {
    std::fprintf(stderr, "raw_select: %s\n", error.message().c_str());
    return 1;
  }
  std::vector<double> all;
  for (WorkerOutcome& outcome : outcomes) {
    all.insert(all.end(), outcome.latencies_ms.begin(), outcome.latencies_ms.end());
  }
  if (all.empty()) {
    std::fprintf(stderr, "raw_select: no query completed\n");
    return 1;
  }
  std::sort(all.begin(), all.end());
  std::printf("queries=%zu seconds=%.3f rate=%.1f p50_ms=%.3f p99_ms=%.3f\n", all.size(), elapsed_s,
              static_cast<double>(all.size()) / elapsed_s, Percentile(all, 0.50),
              Percentile(all, 0.99));
  return 0;
}

// How often a timed lookup runs: first warmups times unmeasured, then repeats times measured.
struct Runs {
  int warmups = 0;
  int repeats = 5;
};

// Runs run_once as runs says, each run a lookup of every one of lookups IDs, and prints each
// measured run's time and their median. Stops at the first run that fails.
int TimeRuns(size_t lookups, Runs runs, const std::function<base::Error()>& run_once) {
  std::vector<double> runs_ms;
  for (int run = -runs.warmups; run < runs.repeats; ++run) {
    Clock::time_point before = Clock::now();
    if (base::Error error = run_once(); !error.ok()) {
      std::fprintf(stderr, "raw_select: %s\n", error.message().c_str());
      return 1;
    }
    if (run < 0) continue;
    runs_ms.push_back(Milliseconds(Clock::now() - before));
    std::printf("run=%d lookups=%zu ms=%.3f\n", run + 1, lookups, runs_ms.back());
  }
  std::sort(runs_ms.begin(), runs_ms.end());
  std::printf("lookups=%zu runs=%d median_ms=%.3f\n", lookups, runs.repeats,
              runs_ms[runs_ms.size() / 2]);
  return 0;
}

int RunSequential(const ConnectionSettings& settings, const std::vector<std::string>& ids,
                  Runs runs) {
  auto opened = PreparedLookup::Open(settings, links::kGetUserByDiscordId);
  if (!opened.ok()) {
    std::fprintf(stderr, "raw_select: %s\n", opened.error.message().c_str());
    return 1;
  }
  return TimeRuns(ids.size(), runs, [&]() {
    for (const std::string& id : ids) {
      base::Result<bool> found = opened.value->Find(id);
      if (!found.ok()) return found.error;
      if (!found.value) return base::Error::Failure("no user for " + id);
    }
    return base::Error();
  });
}

// A statement holds at most 65,535 placeholders; one is the count.
constexpr size_t kMaxBatch = 65534;

int RunBatched(const ConnectionSettings& settings, const std::vector<std::string>& ids,
               size_t batch, Runs runs) {
  auto opened = PreparedLookup::Open(settings, links::BatchStatement(batch));
  if (!opened.ok()) {
    std::fprintf(stderr, "raw_select: %s\n", opened.error.message().c_str());
    return 1;
  }
  // A short last batch leaves its unused places empty, as the service does.
  std::vector<std::string_view> parameters(batch + 1);
  return TimeRuns(ids.size(), runs, [&]() {
    for (size_t first = 0; first < ids.size(); first += batch) {
      const size_t count = std::min(batch, ids.size() - first);
      std::fill(parameters.begin(), parameters.end(), std::string_view());
      std::copy_n(ids.begin() + static_cast<ptrdiff_t>(first), count, parameters.begin());
      const std::string count_text = std::to_string(count);
      parameters.back() = count_text;
      base::Result<size_t> matched = opened.value->Run(parameters);
      if (!matched.ok()) return matched.error;
      if (matched.value != count) {
        return base::Error::Failure("a batch of " + count_text + " IDs from " + ids[first] +
                                    " matched " + std::to_string(matched.value) + " links");
      }
    }
    return base::Error();
  });
}

// What serve answers: the router's 404, or the token route's reuse path.
enum class Answer { kNotFound, kToken };

// The head of an answer of body_size bytes with a Date of now.
std::string AnswerHead(std::string_view status_line, std::string_view type, size_t body_size) {
  char date[64];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  std::string head(status_line);
  head.append("\r\nContent-Type: ").append(type);
  if (type.starts_with("text/")) head.append("\r\nX-Content-Type-Options: nosniff");
  head.append("\r\nDate: ").append(date);
  head.append("\r\nContent-Length: ").append(std::to_string(body_size)).append("\r\n\r\n");
  return head;
}

// Serves one connection until the client closes it or a lookup fails.
void ServeOne(int socket, Answer answer, const ConnectionSettings& settings) {
  std::unique_ptr<PreparedLookup> lookup;
  if (answer == Answer::kToken) {
    auto opened = PreparedLookup::Open(settings, links::kGetTokenByDiscordId);
    if (!opened.ok()) {
      std::fprintf(stderr, "raw_select: %s\n", opened.error.message().c_str());
      ::close(socket);
      return;
    }
    lookup = std::move(opened.value);
  }
  constexpr std::string_view kTokenPrefix = "GET /api/v1/token/";
  char buffer[16384];
  size_t held = 0;
  for (;;) {
    ssize_t received = ::recv(socket, buffer + held, sizeof buffer - held, 0);
    if (received <= 0) break;
    held += static_cast<size_t>(received);
    std::string_view unread(buffer, held);
    for (size_t end; (end = unread.find("\r\n\r\n")) != std::string_view::npos;) {
      std::string_view request = unread.substr(0, end);
      unread.remove_prefix(end + 4);
      std::string text;
      if (answer == Answer::kNotFound) {
        constexpr std::string_view kBody = "404 page not found\n";
        text = AnswerHead("HTTP/1.1 404 Not Found", "text/plain; charset=utf-8", kBody.size());
        text.append(kBody);
      } else {
        std::string_view id;
        if (request.starts_with(kTokenPrefix)) {
          id = request.substr(kTokenPrefix.size());
          id = id.substr(0, id.find(' '));
        }
        base::Result<bool> found = lookup->Find(id);
        if (!found.ok() || !found.value) {
          std::fprintf(stderr, "raw_select: no token for %.*s\n", static_cast<int>(id.size()),
                       id.data());
          ::close(socket);
          return;
        }
        std::string body = "\"";
        body.append(lookup->FirstColumn()).append("\"\n");
        text = AnswerHead("HTTP/1.1 200 OK", "application/json", body.size());
        text.append(body);
      }
      if (::send(socket, text.data(), text.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(text.size())) {
        ::close(socket);
        return;
      }
    }
    std::memmove(buffer, unread.data(), unread.size());
    held = unread.size();
    if (held == sizeof buffer) break;
  }
  ::close(socket);
}

int RunServer(const ConnectionSettings& settings, unsigned port, Answer answer, double seconds) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1024) != 0) {
    std::fprintf(stderr, "raw_select: cannot listen on port %u: %s\n", port, std::strerror(errno));
    return 1;
  }
  std::printf("listening port=%u\n", port);
  std::fflush(stdout);
  Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(seconds));
  while (Clock::now() < deadline) {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    int socket = ::accept(listener, nullptr, nullptr);
    if (socket < 0) continue;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(ServeOne, socket, answer, std::cref(settings)).detach();
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: raw_select concurrent|sequential|batched --ids=FILE [--threads=N] "
               "[--seconds=S] [--repeats=N] [--warmup=N] [--batch=N] --host=H --port=P --user=U "
               "--database=D (password in BENCH_MYSQL_PASS)\n"
               "       raw_select serve --listen=PORT --answer=not-found|token [--seconds=S] "
               "[--host=H --port=P --user=U --database=D]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  if (argc < 2 || !bench::ParseFlags(argc, argv, 2, flags)) return Usage();
  std::string_view mode = argv[1];
  if (mode != "concurrent" && mode != "sequential" && mode != "batched" && mode != "serve") {
    return Usage();
  }
  auto flag = [&flags](const std::string& name, const std::string& fallback) {
    auto found = flags.find(name);
    return found == flags.end() ? fallback : found->second;
  };
  ConnectionSettings settings;
  int threads = 0;
  Runs runs;
  size_t batch = 0;
  double seconds = 0;
  if (!ParseNumber(flag("port", "3306"), settings.port) ||
      !ParseNumber(flag("threads", "64"), threads) || threads < 1 ||
      !ParseNumber(flag("repeats", "5"), runs.repeats) || runs.repeats < 1 ||
      !ParseNumber(flag("warmup", "0"), runs.warmups) || runs.warmups < 0 ||
      !ParseNumber(flag("batch", "1000"), batch) || batch < 1 || batch > kMaxBatch ||
      !ParseNumber(flag("seconds", "10"), seconds) || seconds <= 0) {
    return Usage();
  }
  settings.host = flag("host", settings.host);
  settings.user = flag("user", "");
  settings.database = flag("database", "");
  if (const char* password = std::getenv("BENCH_MYSQL_PASS")) settings.password = password;

  if (mysql_library_init(0, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "raw_select: mysql_library_init failed\n");
    return 1;
  }
  int status = 1;
  if (mode == "serve") {
    unsigned listen_port = 0;
    std::string answer = flag("answer", "");
    if (!ParseNumber(flag("listen", ""), listen_port) ||
        (answer != "not-found" && answer != "token") ||
        !ParseNumber(flag("seconds", "600"), seconds)) {
      return Usage();
    }
    status = RunServer(settings, listen_port,
                       answer == "token" ? Answer::kToken : Answer::kNotFound, seconds);
  } else if (base::Result<std::vector<std::string>> ids = bench::ReadLines(flag("ids", ""), "IDs");
             !ids.ok()) {
    std::fprintf(stderr, "raw_select: %s\n", ids.error.message().c_str());
  } else {
    status = mode == "concurrent" ? RunConcurrent(settings, ids.value, threads, seconds)
             : mode == "batched"  ? RunBatched(settings, ids.value, batch, runs)
                                  : RunSequential(settings, ids.value, runs);
  }
  mysql_library_end();
  return status;
}
