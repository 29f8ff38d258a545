// Structured log events: a level, a target (the module path, e.g.
// "vintu::client") and a message, filtered by directives of the form
// "info,vintu=debug,tolvasen_shared::client=trace" and written as lines to
// standard output. Nothing is written until `configure` has run.
#pragma once

#include <fmt/format.h>

#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

enum class Level : int { Trace = 0, Debug, Info, Warn, Error, Off };

// Parses directives ("level" or "target=level", comma separated; the longest
// matching target prefix wins) and installs them with the output settings.
// Pieces that do not parse are skipped; their "ignoring ..." lines are returned.
std::vector<std::string> configure(std::string_view directives, bool colour);

// Stops all output again (tests).
void reset();

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

// Where a test can watch what would be written.
using Sink = void (*)(std::string_view target, Level level, std::string_view message, void* context);
void set_test_sink(Sink sink, void* context);

// A line that does not fit in memory is dropped: logging never fails the
// work that logs.
template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(target, level)) return;
  try {
    write(target, level, fmt::format(f, std::forward<A>(args)...));
  } catch (const std::bad_alloc&) {
  }
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Trace, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}

}  // namespace logging
