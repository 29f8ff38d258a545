// Runs the fake model server (tests/support/fake_model_server.py) as a child
// process for one test: the scenario goes in as JSON, the listening port comes
// back on the child's stdout, and the recorded traffic is fetched as JSON on
// request. Every wait on the child is bounded, so a broken or stuck server fails
// the test instead of hanging it.
//
//   velmora_test::FakeServerProcess server(R"({"hello_text":"abc"})");
//   ASSERT_TRUE(server.ok()) << server.error();
//   connect_to(server.url());                // ws://127.0.0.1:PORT
//   wire::Value events = server.events();    // {"connections":[...], ...}
//
// The child's stdin and stdout are one socket pair, so writes to a child that has
// died fail with an error instead of raising SIGPIPE in the test process.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "wire/value.hpp"

extern char** environ;

namespace velmora_test {

inline std::string fake_server_source_dir() {
#ifdef VELMORA_SOURCE_DIR
  return VELMORA_SOURCE_DIR;
#else
  const char* dir = std::getenv("VELMORA_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : ".";
#endif
}

// VELMORA_PYTHON, else the project's virtual environment, else python3 from PATH.
inline std::string fake_server_python() {
  if (const char* p = std::getenv("VELMORA_PYTHON"); p != nullptr && *p != '\0') return p;
  std::string venv = fake_server_source_dir() + "/.venv/bin/python";
  if (::access(venv.c_str(), X_OK) == 0) return venv;
  return "python3";
}

class FakeServerProcess {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FakeServerProcess(std::string scenario_json = "{}",
                             std::chrono::milliseconds start_timeout = std::chrono::seconds(30)) {
    start(scenario_json, start_timeout);
  }
  ~FakeServerProcess() { stop(); }
  FakeServerProcess(const FakeServerProcess&) = delete;
  FakeServerProcess& operator=(const FakeServerProcess&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // The recorded traffic so far as JSON text ("" on failure; see error()).
  std::string dump_events(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!write_line(R"({"cmd":"dump"})")) return {};
    return read_events(Clock::now() + timeout);
  }

  // The same, parsed; null on failure.
  wire::Value events(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return parse(dump_events(timeout));
  }

  // Fetches the recorded traffic until `done(events)` holds or `timeout` passes,
  // and returns the last fetch (null on failure). The child cannot notify, so
  // this polls; each fetch is one round trip.
  template <class Done>
  wire::Value wait_events(Done&& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      wire::Value v = events();
      if ((v.is_object() && done(std::as_const(v))) || Clock::now() >= deadline) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Sends server messages (a JSON array in the server's message format, e.g.
  // R"([{"log":"x"},{"closed":{}}])") on the current connection.
  bool send(std::string_view messages_json) {
    return command(R"({"cmd":"send","messages":)" + std::string(messages_json) + "}");
  }

  // Aborts the current connection's TCP stream, without a close frame.
  bool cut() { return command(R"({"cmd":"cut"})"); }

  // Ends the child (end of its stdin; SIGTERM, then SIGKILL if it lingers) and
  // returns its last dump of the recorded traffic ("" if none came). Idempotent.
  std::string stop(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string last;
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_WR);
      if (pid_ > 0) last = read_events(Clock::now() + timeout);
    }
    if (pid_ > 0 && !wait_exit(std::chrono::seconds(3))) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(std::chrono::seconds(3))) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(30));
      }
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pid_ = -1;
    return last;
  }

  static wire::Value parse(const std::string& json) {
    if (json.empty()) return {};
    auto v = wire::parse_value(json);
    return v ? *std::move(v) : wire::Value{};
  }

 private:
  void start(const std::string& scenario_json, std::chrono::milliseconds timeout) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      error_ = std::string("socketpair: ") + std::strerror(errno);
      return;
    }
    const std::string python = fake_server_python();
    const std::string script = fake_server_source_dir() + "/tests/support/fake_model_server.py";
    std::vector<std::string> args{python, script, "--scenario", scenario_json};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
    if (rc != 0) {
      error_ = "cannot start " + python + ": " + std::strerror(rc);
      return;
    }
    pid_ = pid;

    auto line = read_line(Clock::now() + timeout);
    if (line && line->starts_with("PORT ")) {
      port_ = std::atoi(line->c_str() + 5);
      if (port_ > 0) return;
    }
    std::string why = line ? "unexpected first line from the fake server: " + *line
                           : "the fake server did not report its port (" + python + " " + script + "): " + error_;
    stop(std::chrono::seconds(1));
    error_ = why;
  }

  bool command(const std::string& line) {
    if (!write_line(line)) return false;
    auto reply = read_line(Clock::now() + std::chrono::seconds(10));
    if (reply && *reply == "OK") return true;
    error_ = reply ? *reply : "no answer to " + line + ": " + error_;
    return false;
  }

  bool write_line(std::string line) {
    if (fd_ < 0) {
      error_ = "the fake server is not running";
      return false;
    }
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = std::string("writing to the fake server: ") + std::strerror(errno);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string read_events(Clock::time_point deadline) {
    while (auto line = read_line(deadline)) {
      if (line->starts_with("EVENTS ")) return line->substr(7);
    }
    return {};
  }

  std::optional<std::string> read_line(Clock::time_point deadline) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (fd_ < 0) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        error_ = "timed out waiting for the fake server";
        return std::nullopt;
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;  // the deadline check above ends the wait
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = "the fake server closed its output";
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  bool wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        pid_ = -1;
        return true;
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string buffer_;
  std::string error_;
};

}  // namespace velmora_test
