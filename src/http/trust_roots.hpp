// The trust roots every TLS client here starts from (the WebSocket session,
// the control plane, image fetches): the system's, as the platform's loader
// finds them. The loader reads two variables: SSL_CERT_FILE replaces the
// system bundle and SSL_CERT_DIR the system's hashed directory. So a bundle
// of one private CA pins that CA: the system roots are no longer trusted.
// A variable set to nothing counts as unset.
//
// The bundle is read here, once per call, and handed to libcurl and OpenSSL
// as text: neither opens it by name. A name that leads to a FIFO, a device or
// a file of absurd size then costs its bundle, never a blocked thread or the
// process's memory.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

typedef void CURL;
typedef struct ssl_ctx_st SSL_CTX;

namespace http {

// Far beyond any real bundle: every root a system ships fits in half a
// megabyte.
inline constexpr std::size_t kMaxTrustFileBytes = 16u << 20;

struct TrustRoots {
  std::string bundle;  // the PEM text of the bundle; empty when there is none
  std::string dir;     // a directory of hashed certificates (c_rehash); empty for none
};

// Read afresh on every call, so that each new client follows the environment.
// A bundle that cannot be read (read_trust_file) adds nothing.
TrustRoots trust_roots_from_environment();

// SSL_CERT_FILE, when it is set to something.
std::optional<std::string> trust_file_from_environment();

// A trust file's contents. Only a regular file of at most kMaxTrustFileBytes
// is read; it is opened without blocking. Otherwise fails with the reason:
// the system's ("No such file or directory (os error 2)"), "not a regular
// file" or "larger than N bytes".
std::expected<std::string, std::string> read_trust_file(const std::string& path);

// Points a libcurl transfer at the roots.
void apply_trust_roots(CURL* curl, const TrustRoots& roots);

// Loads the roots into an OpenSSL context. A bundle or directory that cannot
// be read adds nothing; the peer then fails verification.
void apply_trust_roots(SSL_CTX* ctx, const TrustRoots& roots);

}  // namespace http
