// MariaDBServer: a private MariaDB server for the tests of one process.
//
// Start() makes a fresh temporary folder, initialises a data directory in it with Debian's
// mariadb-install-db, starts /usr/sbin/mariadbd on a free port of 127.0.0.1 (plus a socket file
// in the folder for the administrator's own connection), waits a bounded time until it answers,
// and creates the database "friendlink", the user "friendlink" with a password that needs
// quoting, and the tables of db/schema.sql; Settings() gives what a pool needs to sign in as that
// user. Kill() ends the server abruptly and Restart() starts it again on the same data directory
// and port; Pause() and Continue() stop and continue its process; the destructor stops it and
// removes the folder.
// Only the server's own process id is ever signalled.
//
// Failures to set the server up throw std::runtime_error carrying the server's log; the
// fixture is test code and runs on one thread. OpenPool opens a pool on such a server.
#ifndef FRIENDLINK_TESTS_UNIT_MARIADB_FIXTURE_H_
#define FRIENDLINK_TESTS_UNIT_MARIADB_FIXTURE_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mysql/connection_settings.h"
#include "mysql/pool.h"

namespace mysql {

class MariaDBServer {
 public:
  using Cell = std::optional<std::string>;
  using Rows = std::vector<std::vector<Cell>>;

  static constexpr const char* kDatabase = "friendlink";
  static constexpr const char* kUser = "friendlink";
  static constexpr const char* kPassword = "p@ss:w/rd (test)";

  static std::unique_ptr<MariaDBServer> Start() {
    std::unique_ptr<MariaDBServer> server(new MariaDBServer());
    server->Install();
    for (int attempt = 1;; ++attempt) {
      try {
        server->Launch();
        break;
      } catch (const std::runtime_error& failure) {
        // Another process may have taken the free port before the server bound it.
        const bool taken =
            std::string(failure.what()).find("Address already in use") != std::string::npos;
        if (!taken || attempt == 3) throw;
        server->port_ = FreePort();
      }
    }
    server->Execute(std::string("CREATE DATABASE ") + kDatabase);
    server->Execute(std::string("CREATE USER '") + kUser + "'@'%' IDENTIFIED BY '" + kPassword +
                    "'");
    server->Execute(std::string("GRANT SELECT, INSERT, UPDATE, DELETE, EXECUTE ON ") + kDatabase +
                    ".* TO '" + kUser + "'@'%'");
    server->ResetTables();
    return server;
  }

  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;

  ~MariaDBServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!WaitForExit(pid_, std::chrono::seconds(30))) {
        ::kill(pid_, SIGKILL);
        WaitForExit(pid_, std::chrono::seconds(30));
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  unsigned port() const { return port_; }

  // A loopback port that nothing listens on right now.
  static unsigned FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
  }

  // The settings of the user friendlink, reading date-time columns as points in time.
  ConnectionSettings Settings() const {
    ConnectionSettings settings;
    settings.user = kUser;
    settings.password = kPassword;
    settings.host = "127.0.0.1";
    settings.port = port_;
    settings.database = kDatabase;
    settings.parse_time = true;
    return settings;
  }

  // Drops and recreates the service's tables, empty, as db/schema.sql makes them.
  void ResetTables() {
    Execute(std::string("USE ") + kDatabase);
    Execute("DROP TABLE IF EXISTS tokens, users, nonces");
    std::ifstream schema(SchemaPath());
    if (!schema) throw std::runtime_error("cannot read " + SchemaPath().string());
    std::stringstream text;
    text << schema.rdbuf();
    Execute(text.str());
  }

  // Runs one or more statements as the administrator in the service's database.
  void Execute(const std::string& sql) { Query(sql); }

  // Runs statements as the administrator and returns the rows of the last result.
  Rows Query(const std::string& sql) {
    MYSQL* admin = Admin();
    if (mysql_real_query(admin, sql.data(), sql.size()) != 0) {
      throw std::runtime_error("admin query failed: " + std::string(mysql_error(admin)) + ": " +
                               sql);
    }
    Rows rows;
    do {
      MYSQL_RES* result = mysql_store_result(admin);
      if (result == nullptr) continue;
      rows.clear();
      unsigned columns = mysql_num_fields(result);
      while (MYSQL_ROW row = mysql_fetch_row(result)) {
        unsigned long* lengths = mysql_fetch_lengths(result);
        std::vector<Cell> cells;
        for (unsigned i = 0; i < columns; ++i) {
          if (row[i] == nullptr) {
            cells.emplace_back();
          } else {
            cells.emplace_back(std::string(row[i], lengths[i]));
          }
        }
        rows.push_back(std::move(cells));
      }
      mysql_free_result(result);
    } while (mysql_next_result(admin) == 0);
    if (mysql_errno(admin) != 0) {
      throw std::runtime_error("admin query failed: " + std::string(mysql_error(admin)));
    }
    return rows;
  }

  // Ends the server with SIGKILL, as a crash would.
  void Kill() {
    admin_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      WaitForExit(pid_, std::chrono::seconds(30));
      pid_ = -1;
    }
  }

  // Starts the server again on the same data directory and port.
  void Restart() { Launch(); }

  // Stops the server's process (SIGSTOP), as a hung server would be: its connections stay open
  // and nothing answers on them. Returns once every thread of it has stopped, as kill() only
  // asks for the stop. Continue() lets it run on.
  void Pause() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGSTOP);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!AllThreadsStopped() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void Continue() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

 private:
  // Whether the state of every thread of the server, in /proc, is "stopped".
  bool AllThreadsStopped() const {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t name_end = line.rfind(')');
      if (name_end == std::string::npos || line.size() < name_end + 3) return false;
      const char state = line[name_end + 2];
      if (state != 'T' && state != 't') return false;
    }
    return !error;
  }

  struct AdminCloser {
    void operator()(MYSQL* mysql) const { mysql_close(mysql); }
  };

  MariaDBServer() {
    char pattern[] = "/tmp/friendlink-mariadb.XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    socket_ = (folder_ / "mysqld.sock").string();
    port_ = FreePort();
  }

  static std::filesystem::path SchemaPath() {
    const char* source = std::getenv("FRIENDLINK_SOURCE_DIR");
    std::filesystem::path root = source != nullptr
                                     ? std::filesystem::path(source)
                                     : std::filesystem::path(__FILE__).parent_path() / "../..";
    return root / "db/schema.sql";
  }

  // Options shared by the installer and the server: small, and fast rather than durable
  // against power loss (a killed server still keeps every committed row).
  std::vector<std::string> CommonOptions() const {
    return {"--no-defaults",
            "--datadir=" + (folder_ / "data").string(),
            "--user=root",
            "--tmpdir=" + folder_.string(),
            "--innodb-buffer-pool-size=16M",
            "--innodb-log-file-size=4M",
            "--innodb-flush-log-at-trx-commit=2",
            "--innodb-doublewrite=0",
            "--skip-log-bin",
            "--character-set-server=utf8mb4",
            "--collation-server=utf8mb4_general_ci"};
  }

  // Starts arguments[0] with its output in log. The child is killed when this process ends,
  // so a crashed or timed-out test leaves no server behind.
  static pid_t Spawn(const std::vector<std::string>& arguments, const std::string& log) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start " + arguments[0]);
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int input = ::open("/dev/null", O_RDONLY);
      int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (input < 0 || output < 0) ::_exit(127);
      ::dup2(input, STDIN_FILENO);
      ::dup2(output, STDOUT_FILENO);
      ::dup2(output, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  // Waits up to limit for pid to end; returns whether it did.
  static bool WaitForExit(pid_t pid, std::chrono::seconds limit, int* status = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int ignored = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, status != nullptr ? status : &ignored, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string LogText(const std::string& name) const {
    std::ifstream log(folder_ / name);
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
  }

  void Install() {
    std::vector<std::string> arguments = {"/usr/bin/mariadb-install-db"};
    for (std::string& option : CommonOptions()) arguments.push_back(std::move(option));
    arguments.push_back("--auth-root-authentication-method=normal");
    arguments.push_back("--skip-test-db");
    const std::string log = (folder_ / "install.log").string();
    pid_t pid = Spawn(arguments, log);
    int status = 0;
    if (!WaitForExit(pid, std::chrono::seconds(120), &status)) {
      ::kill(pid, SIGKILL);
      WaitForExit(pid, std::chrono::seconds(30));
      throw std::runtime_error("mariadb-install-db did not finish:\n" + LogText("install.log"));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("mariadb-install-db failed:\n" + LogText("install.log"));
    }
  }

  void Launch() {
    std::vector<std::string> arguments = {"/usr/sbin/mariadbd"};
    for (std::string& option : CommonOptions()) arguments.push_back(std::move(option));
    arguments.push_back("--socket=" + socket_);
    arguments.push_back("--port=" + std::to_string(port_));
    arguments.push_back("--bind-address=127.0.0.1");
    arguments.push_back("--skip-name-resolve");
    arguments.push_back("--pid-file=" + (folder_ / "mysqld.pid").string());
    pid_ = Spawn(arguments, (folder_ / "server.log").string());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("mariadbd ended at start:\n" + LogText("server.log"));
      }
      if (Connect()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("mariadbd did not answer in time:\n" + LogText("server.log"));
  }

  // Opens the administrator's connection over the socket file; returns whether it worked.
  bool Connect() {
    std::unique_ptr<MYSQL, AdminCloser> admin(mysql_init(nullptr));
    if (mysql_real_connect(admin.get(), nullptr, "root", "", nullptr, 0, socket_.c_str(),
                           CLIENT_MULTI_STATEMENTS) == nullptr) {
      return false;
    }
    admin_ = std::move(admin);
    return true;
  }

  MYSQL* Admin() {
    if (admin_ == nullptr && !Connect()) throw std::runtime_error("no admin connection");
    return admin_.get();
  }

  std::filesystem::path folder_;
  std::string socket_;
  unsigned port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<MYSQL, AdminCloser> admin_;
};

// A suite of tests sharing one server. A server that fails to start fails every test of the
// suite (rather than skipping it); every test starts with the tables empty.
class MariaDBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      server_ = MariaDBServer::Start();
    } catch (const std::exception& e) {
      start_error_ = e.what();
    }
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_NE(server_, nullptr) << start_error_;
    server_->ResetTables();
  }

  static inline std::unique_ptr<MariaDBServer> server_;
  static inline std::string start_error_;
};

// Opens a pool for settings, whose runs end within timeout (by default the service's), into
// holder and gives it; a pool that cannot be opened fails the test.
inline Pool& OpenPool(std::unique_ptr<Pool>& holder, const ConnectionSettings& settings,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  base::Result<std::unique_ptr<Pool>> opened = Pool::Open(settings, timeout);
  EXPECT_TRUE(opened.ok()) << opened.error.message();
  holder = std::move(opened.value);
  return *holder;
}

}  // namespace mysql

#endif  // FRIENDLINK_TESTS_UNIT_MARIADB_FIXTURE_H_
