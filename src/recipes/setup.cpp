/*
 * Sets up the process once: trace propagation, logging, then OpenSSL's error strings, with a panic
 * if OpenSSL fails. init_propagator stores the header list under a mutex, and propagator_fields
 * returns a copy of it. Before init_once has run, that list is empty.
 */
#include "recipes/setup.hpp"

#include <openssl/ssl.h>

#include <cstdio>
#include <mutex>

#include "logging/log.hpp"
#include "recipes/errors.hpp"
#include "recipes/py/args.hpp"
#include "recipes/py/interpreter_lock.hpp"

namespace velmora_client {

namespace {

std::mutex g_propagator_mutex;
std::vector<std::string> g_propagator_fields;

void init_propagator() {
  std::string text = velmora::py::env("OTEL_PROPAGATORS").value_or("tracecontext");
  std::vector<std::string> fields;
  // A substring test that ignores order: "baggage,tracecontext" still gives traceparent,
  // tracestate, baggage. With the variable unset, the default gives the first two only.
  if (text.find("tracecontext") != std::string::npos) {
    fields.emplace_back("traceparent");
    fields.emplace_back("tracestate");
  }
  if (text.find("baggage") != std::string::npos) fields.emplace_back("baggage");
  std::lock_guard lock(g_propagator_mutex);
  g_propagator_fields = std::move(fields);
}

void init_tracing() {
  init_propagator();
  // QUENLITH_LOGGING_LEVEL wins over LOG_LEVEL, and "info" applies when neither is set.
  std::string filter = velmora::py::env("QUENLITH_LOGGING_LEVEL")
                           .or_else([] { return velmora::py::env("LOG_LEVEL"); })
                           .value_or("info");
  auto no_color = velmora::py::env("NO_COLOR");
  // Colour is turned off only by a non-empty NO_COLOR; a set but empty one keeps it.
  const bool colour = !(no_color && !no_color->empty());
  // Lines that configure returns are written straight to stderr.
  for (const auto& line : logging::configure(filter, colour)) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

void init_once() {
  static std::once_flag once;
  // Another thread may be running the set-up with the interpreter lock
  // released; wait for it without holding the lock.
  velmora::py::AllowThreads unlocked;
  std::call_once(once, [] {
    init_tracing();
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
      panic("unable to setup tls providers");
  });
}

std::vector<std::string> propagator_fields() {
  std::lock_guard lock(g_propagator_mutex);
  return g_propagator_fields;
}

}  // namespace velmora_client
