// raw_select: the database's own ceiling for the service's two read paths, measured with nothing
// but MariaDB Connector/C in between.
//
//   raw_select concurrent --ids=FILE [--threads=64] [--seconds=10] CONNECTION
//     Each thread opens its own connection, keeps "SELECT token FROM tokens where discord_id = ?"
//     prepared and runs it for random IDs from FILE until the time is up. Prints the number of
//     queries, the rate and the 50th and 99th percentile latency.
//
//   raw_select sequential --ids=FILE [--repeats=5] CONNECTION
//     One connection runs "SELECT id, created_at, discord_id, friend_code FROM users where
//     discord_id = ?" (kept prepared) for every ID of FILE in file order, one after another, as one
//     bulk lookup would; repeated, it prints each run's time and the median.
//
//   CONNECTION: --host=127.0.0.1 --port=3306 --user=NAME --database=NAME; the password is read
//   from the environment variable BENCH_MYSQL_PASS so that it does not show in the process list.
//
// FILE holds one Discord ID per line. Every lookup must find its row: a miss or a failed statement
// ends the program with exit status 1, so a broken data set cannot pass for a fast database.
// Output lines are KEY=VALUE pairs separated by spaces, for the bench script to read.
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTokenStatement = "SELECT token FROM tokens where discord_id = ?";
constexpr std::string_view kUserStatement =
    "SELECT id, created_at, discord_id, friend_code FROM users where discord_id = ?";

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

// One connection with one statement kept prepared, its single text parameter bound to an
// in-place buffer and every result column bound as text. Not thread-safe: one per thread.
class PreparedLookup {
 public:
  static Result<std::unique_ptr<PreparedLookup>> Open(const ConnectionSettings& settings,
                                                      std::string_view statement_text) {
    auto lookup = std::unique_ptr<PreparedLookup>(new PreparedLookup);
    lookup->connection_.reset(mysql_init(nullptr));
    if (!lookup->connection_) return {nullptr, Error::Failure("mysql_init failed")};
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
      return {nullptr, Error::Failure(std::string("connect: ") + mysql_error(connection))};
    }
    lookup->statement_.reset(mysql_stmt_init(connection));
    MYSQL_STMT* statement = lookup->statement_.get();
    if (!statement) return {nullptr, Error::Failure("mysql_stmt_init failed")};
    if (mysql_stmt_prepare(statement, statement_text.data(), statement_text.size()) != 0) {
      return {nullptr, lookup->StatementError("prepare")};
    }
    lookup->parameter_.buffer_type = MYSQL_TYPE_STRING;
    lookup->parameter_.buffer = lookup->parameter_buffer_;
    lookup->parameter_.buffer_length = sizeof lookup->parameter_buffer_;
    lookup->parameter_.length = &lookup->parameter_length_;
    if (mysql_stmt_bind_param(statement, &lookup->parameter_) != 0) {
      return {nullptr, lookup->StatementError("bind parameter")};
    }
    unsigned columns = mysql_stmt_field_count(statement);
    lookup->columns_.resize(columns);
    lookup->results_.assign(columns, MYSQL_BIND{});
    for (unsigned i = 0; i < columns; ++i) {
      MYSQL_BIND& result = lookup->results_[i];
      Column& column = lookup->columns_[i];
      result.buffer_type = MYSQL_TYPE_STRING;
      result.buffer = column.text;
      result.buffer_length = sizeof column.text;
      result.length = &column.length;
      result.is_null = &column.is_null;
      result.error = &column.truncated;
    }
    if (mysql_stmt_bind_result(statement, lookup->results_.data()) != 0) {
      return {nullptr, lookup->StatementError("bind result")};
    }
    return {std::move(lookup), Error()};
  }

  // Runs the statement for discord_id and reads every row. Returns true iff a row came back.
  Result<bool> Run(std::string_view discord_id) {
    if (discord_id.size() > sizeof parameter_buffer_) {
      return {false, Error::Failure("Discord ID too long: " + std::string(discord_id))};
    }
    std::memcpy(parameter_buffer_, discord_id.data(), discord_id.size());
    parameter_length_ = discord_id.size();
    MYSQL_STMT* statement = statement_.get();
    if (mysql_stmt_execute(statement) != 0) return {false, StatementError("execute")};
    bool found = false;
    for (;;) {
      int status = mysql_stmt_fetch(statement);
      if (status == MYSQL_NO_DATA) break;
      if (status == 1) {
        Error error = StatementError("fetch");
        mysql_stmt_free_result(statement);
        return {false, error};
      }
      found = true;
    }
    mysql_stmt_free_result(statement);
    return {found, Error()};
  }

 private:
  struct Column {
    char text[64];
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool truncated = 0;
  };

  PreparedLookup() = default;

  Error StatementError(std::string_view step) const {
    return Error::Failure(std::string(step) + ": " + mysql_stmt_error(statement_.get()));
  }

  std::unique_ptr<MYSQL, ConnectionCloser> connection_;
  std::unique_ptr<MYSQL_STMT, StatementCloser> statement_;
  char parameter_buffer_[64];
  unsigned long parameter_length_ = 0;
  MYSQL_BIND parameter_{};
  std::vector<Column> columns_;
  std::vector<MYSQL_BIND> results_;
};

Result<std::vector<std::string>> ReadIds(const std::string& path) {
  std::ifstream file(path);
  if (!file) return {{}, Error::Failure("cannot read " + path)};
  std::vector<std::string> ids;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  if (ids.empty()) return {{}, Error::Failure(path + " holds no IDs")};
  return {std::move(ids), Error()};
}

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
  void Set(const Error& error) {
    std::lock_guard lock(mutex_);
    if (error_.ok()) error_ = error;
  }
  Error Get() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  Error error_;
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
      auto opened = PreparedLookup::Open(settings, kTokenStatement);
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
          Result<bool> found = opened.value->Run(id);
          latencies.push_back(Milliseconds(Clock::now() - before));
          if (!found.ok()) {
            first_error.Set(found.error);
            break;
          }
          if (!found.value) {
            first_error.Set(Error::Failure("no token for " + id));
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
  if (Error error = first_error.Get(); !error.ok()) {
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

int RunSequential(const ConnectionSettings& settings, const std::vector<std::string>& ids,
                  int repeats) {
  auto opened = PreparedLookup::Open(settings, kUserStatement);
  if (!opened.ok()) {
    std::fprintf(stderr, "raw_select: %s\n", opened.error.message().c_str());
    return 1;
  }
  std::vector<double> runs_ms;
  for (int run = 0; run < repeats; ++run) {
    Clock::time_point before = Clock::now();
    for (const std::string& id : ids) {
      Result<bool> found = opened.value->Run(id);
      if (!found.ok() || !found.value) {
        std::fprintf(stderr, "raw_select: %s\n",
                     found.ok() ? ("no user for " + id).c_str() : found.error.message().c_str());
        return 1;
      }
    }
    runs_ms.push_back(Milliseconds(Clock::now() - before));
    std::printf("run=%d lookups=%zu ms=%.3f\n", run + 1, ids.size(), runs_ms.back());
  }
  std::sort(runs_ms.begin(), runs_ms.end());
  std::printf("lookups=%zu runs=%d median_ms=%.3f\n", ids.size(), repeats,
              runs_ms[runs_ms.size() / 2]);
  return 0;
}

// Parses all of text as a number of type T; returns false on anything else.
template <typename T>
bool ParseNumber(std::string_view text, T& number) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Reads --NAME=VALUE arguments after the mode; returns false on anything else.
bool ParseFlags(int argc, char** argv, std::map<std::string, std::string>& flags) {
  for (int i = 2; i < argc; ++i) {
    std::string_view argument = argv[i];
    size_t equals = argument.find('=');
    if (!argument.starts_with("--") || equals == std::string_view::npos) return false;
    flags[std::string(argument.substr(2, equals - 2))] = std::string(argument.substr(equals + 1));
  }
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: raw_select concurrent|sequential --ids=FILE [--threads=N] [--seconds=S] "
               "[--repeats=N] --host=H --port=P --user=U --database=D (password in "
               "BENCH_MYSQL_PASS)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  if (argc < 2 || !ParseFlags(argc, argv, flags)) return Usage();
  std::string_view mode = argv[1];
  if (mode != "concurrent" && mode != "sequential") return Usage();
  auto flag = [&flags](const std::string& name, const std::string& fallback) {
    auto found = flags.find(name);
    return found == flags.end() ? fallback : found->second;
  };
  ConnectionSettings settings;
  int threads = 0;
  int repeats = 0;
  double seconds = 0;
  if (!ParseNumber(flag("port", "3306"), settings.port) ||
      !ParseNumber(flag("threads", "64"), threads) || threads < 1 ||
      !ParseNumber(flag("repeats", "5"), repeats) || repeats < 1 ||
      !ParseNumber(flag("seconds", "10"), seconds) || seconds <= 0) {
    return Usage();
  }
  settings.host = flag("host", settings.host);
  settings.user = flag("user", "");
  settings.database = flag("database", "");
  if (const char* password = std::getenv("BENCH_MYSQL_PASS")) settings.password = password;

  Result<std::vector<std::string>> ids = ReadIds(flag("ids", ""));
  if (!ids.ok()) {
    std::fprintf(stderr, "raw_select: %s\n", ids.error.message().c_str());
    return 1;
  }
  if (mysql_library_init(0, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "raw_select: mysql_library_init failed\n");
    return 1;
  }
  int status = mode == "concurrent" ? RunConcurrent(settings, ids.value, threads, seconds)
                                    : RunSequential(settings, ids.value, repeats);
  mysql_library_end();
  return status;
}
