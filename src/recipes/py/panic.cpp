/*
 * Reports an internal fault by writing a "panic occurred" message to standard error and aborting;
 * install_panic_hook makes std::terminate report the same way, naming an escaping std::exception's
 * message when there is one.
 */
#include "recipes/py/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

namespace velmora::py {

void panic(std::string_view message, const char* file, int line) {
  std::string text = fmt::format("panic occurred: panicked at {}:{}:1:\n{}\n", file, line, message);
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Flushed before abort, which does not flush stdio buffers.
  std::fflush(stderr);
  std::abort();
}

void install_panic_hook() {
  std::set_terminate([] {
    std::string what = "an internal fault ended the program";
    if (auto e = std::current_exception()) {
      try {
        // Rethrown only to read its what(); any other thrown type keeps the default text.
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
    }
    std::string text = "panic occurred: panicked at the runtime:\n" + what + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::abort();
  });
}

}  // namespace velmora::py
