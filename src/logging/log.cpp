/*
 * Filters and writes log lines. `configure` parses a directive string into a Config and swaps it
 * into g_config under g_mutex. `recompute` caches the most verbose enabled level in an atomic, so
 * `enabled` can turn most calls away without taking a lock. `enabled` and `write` give a target
 * the level of its longest matching directive, or the fallback. `write` hands every event to a
 * test sink if one is set, and prints the matching lines to stdout under g_out. Fork handlers
 * leave both mutexes usable in a child process.
 */
#include "logging/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

namespace logging {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

// The sink survives `configure` and `reset`; only `set_test_sink` changes it.
struct Config {
  std::vector<Directive> directives;  // longest target first
  Level fallback = Level::Off;
  bool colour = false;
  Sink sink = nullptr;
  void* sink_context = nullptr;
};

// Guards g_config: readers take it shared, while configure, reset and set_test_sink take it
// exclusively.
std::shared_mutex g_mutex;
Config g_config;
// Quick reject without the lock: the most verbose level any directive enables.
std::atomic<int> g_most_verbose{static_cast<int>(Level::Off)};
// Serialises writes to stdout, so lines from different threads never interleave.
std::mutex g_out;

// Lines are written from any thread: a child of fork() finds both locks free.
void lock_before_fork() {
  // Both locks are taken in the same order as elsewhere, g_mutex before g_out. Holding them across
  // fork means no other thread is midway through a line or a reconfiguration at the fork.
  g_mutex.lock();
  g_out.lock();
}
void unlock_in_parent() {
  g_out.unlock();
  g_mutex.unlock();
}
void unlock_in_child() {
  g_out.unlock();
  // A read-write lock knows its writer by thread id, which the child's
  // thread does not share: it is made afresh instead.
  ::new (static_cast<void*>(&g_mutex)) std::shared_mutex();
}
// It fails only without memory for the entry; a fork then goes without this care.
[[maybe_unused]] const bool g_free_across_fork =
    (static_cast<void>(pthread_atfork(lock_before_fork, unlock_in_parent, unlock_in_child)), true);

// Case-insensitive, so "WARN" and "Warn" both give Warn; any other spelling, such as "warning",
// gives nullopt.
std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

// Strips only spaces, not tabs or newlines.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A directive's target matches a module path equal to it or nested below it.
bool target_matches(std::string_view prefix, std::string_view target) {
  // For example, prefix "vintu" matches "vintu" and "vintu::client" but not "vintu_x".
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// Lower numbers are more verbose, so the minimum over the fallback and all directives is the most
// verbose level anything can print. For example, fallback Warn (3) and vintu=debug (1) give 1, and
// every Trace call is rejected without locking. A sink forces Trace so that it sees every event.
// Callers hold g_mutex exclusively.
void recompute() {
  int most = static_cast<int>(g_config.fallback);
  for (const auto& d : g_config.directives) most = std::min(most, static_cast<int>(d.level));
  if (g_config.sink) most = static_cast<int>(Level::Trace);
  g_most_verbose.store(most, std::memory_order_relaxed);
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    // Names are padded to five characters so the columns after them line up.
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "  OFF";
  }
  return "";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: return "";
  }
  return "";
}

// Directives are sorted longest target first, so the first match is the longest matching prefix.
// Callers must hold g_mutex.
Level level_for(std::string_view target) {
  for (const auto& d : g_config.directives)
    if (target_matches(d.target, target)) return d.level;
  return g_config.fallback;
}

}  // namespace

// The new Config is built without the lock and installed in one exclusive section, so readers see
// either the old settings or the new ones, never a mix.
std::vector<std::string> configure(std::string_view directives, bool colour) {
  Config c;
  c.colour = colour;
  std::vector<std::string> ignored;
  bool any = false;
  bool fallback_set = false;
  std::size_t start = 0;
  // The `<=` bound lets a final empty piece be visited. Setting start past the end, to size + 1,
  // is what ends the loop.
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    std::string_view part = trim(directives.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                            : comma - start));
    start = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(part)) {
        c.fallback = *l;
        fallback_set = true;
      } else if (part.find_first_of(" []{}") != std::string_view::npos) {
        ignored.push_back(fmt::format("ignoring `{}`: invalid target", part));
        continue;
      } else {
        c.directives.push_back({std::string(part), Level::Trace});  // a bare target enables everything below it
      }
      any = true;
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    auto l = parse_level(trim(part.substr(eq + 1)));
    // For example, "vintu=loud" and "=info" are both reported and skipped.
    if (!l || target.empty()) {
      ignored.push_back(fmt::format("ignoring `{}`: invalid filter directive", part));
      continue;
    }
    c.directives.push_back({std::string(target), *l});
    any = true;
  }
  // Without any directive, warnings and errors still show; with target
  // directives only, other targets are silent.
  if (!any)
    c.fallback = Level::Warn;
  else if (!fallback_set)
    c.fallback = Level::Off;
  // The stable sort keeps equal-length targets in the order given. For a target written twice, the
  // earlier directive wins.
  std::stable_sort(c.directives.begin(), c.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::unique_lock lock(g_mutex);
  c.sink = g_config.sink;
  c.sink_context = g_config.sink_context;
  g_config = std::move(c);
  recompute();
  return ignored;
}

// A default Config has no directives and an Off fallback, so after reset nothing prints and only a
// sink still receives events.
void reset() {
  std::unique_lock lock(g_mutex);
  Sink sink = g_config.sink;
  void* ctx = g_config.sink_context;
  g_config = Config{};
  g_config.sink = sink;
  g_config.sink_context = ctx;
  recompute();
}

void set_test_sink(Sink sink, void* context) {
  std::unique_lock lock(g_mutex);
  g_config.sink = sink;
  g_config.sink_context = context;
  recompute();
}

bool enabled(std::string_view target, Level level) {
  // The unlocked fast path: for example, Debug (1) against a cached Warn (3) returns false at
  // once.
  if (static_cast<int>(level) < g_most_verbose.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(g_mutex);
  if (g_config.sink) return true;
  return level >= level_for(target) && level != Level::Off;
}

// The settings are copied under a shared lock; timestamp and formatting work runs without it. The
// sink receives the event even when it is not printed.
void write(std::string_view target, Level level, std::string_view message) {
  Sink sink;
  void* ctx;
  bool colour;
  bool print;
  {
    std::shared_lock lock(g_mutex);
    sink = g_config.sink;
    ctx = g_config.sink_context;
    colour = g_config.colour;
    print = level >= level_for(target) && level != Level::Off;
  }
  if (sink) sink(target, level, message, ctx);
  if (!print) return;
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // The fraction of the current second, 0 to 999999, printed as six digits after the seconds of a
  // UTC ISO-8601 stamp.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  std::string line;
  if (colour) {
    line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}\x1b[0m: {}\n", stamp, level_colour(level),
                       level_name(level), target, message);
  } else {
    line = fmt::format("{} {} {}: {}\n", stamp, level_name(level), target, message);
  }
  // Only the write and the flush run under g_out; the line is already fully built.
  std::lock_guard out(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace logging
