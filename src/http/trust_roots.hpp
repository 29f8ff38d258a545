// The trust roots every TLS client here starts from (the WebSocket session,
// the control plane, image fetches): the system's, as the platform's loader
// finds them. The loader reads two variables: SSL_CERT_FILE replaces the
// system bundle and SSL_CERT_DIR the system's hashed directory. So a bundle
// of one private CA pins that CA: the system bundle is no longer trusted.
// A variable set to nothing counts as unset.
//
// A bundle replaces the system's only when it holds at least one
// certificate and no broken block. One that cannot be read, that does not
// parse, or that holds no certificate is passed over: the client then trusts
// the system bundle and the directory, exactly as with the variable unset.
// A bad bundle thus costs its warning (the control plane logs it), never the
// default roots.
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
#include <string_view>

typedef void CURL;
typedef struct ssl_ctx_st SSL_CTX;

namespace http {

// Far beyond any real bundle: every root a system ships fits in half a
// megabyte.
inline constexpr std::size_t kMaxTrustFileBytes = 16u << 20;

// What came of the bundle SSL_CERT_FILE names.
struct TrustFile {
  enum class Outcome {
    Loaded,      // parsed; `certificates` says how many it holds (0 is possible)
    Unreadable,  // read_trust_file refused it; `reason` says why
    InvalidPem,  // a broken block; `reason` is OpenSSL's description of it
  };
  std::string path;
  Outcome outcome = Outcome::Loaded;
  std::string reason;
  std::size_t certificates = 0;
};

struct TrustRoots {
  std::string bundle;  // PEM text: SSL_CERT_FILE's certificates, else the system's bundle; empty for none
  std::string dir;     // a directory of hashed certificates (c_rehash); empty for none
  // SSL_CERT_FILE, when it is set to something. Unless it was Loaded with at
  // least one certificate, `bundle` is the system's.
  std::optional<TrustFile> file;
};

// Read afresh on every call, so that each new client follows the environment.
TrustRoots trust_roots_from_environment();

// The certificates of a PEM bundle, in file order: their number and their
// PEM text, which holds nothing else (no other block, no text between
// blocks). A certificate comes as "CERTIFICATE" (or the older "X509
// CERTIFICATE") or in OpenSSL's trusted form, "TRUSTED CERTIFICATE", as
// OpenSSL's loader of a bundle file takes them; the trusted form keeps its
// trust settings (the uses it is trusted and rejected for), which verification
// then follows. Blocks of other kinds are skipped. Fails with OpenSSL's
// description of the first broken block.
struct PemCertificates {
  std::size_t count = 0;
  std::string pem;
};
std::expected<PemCertificates, std::string> parse_pem_certificates(std::string_view text);

// SSL_CERT_FILE, when it is set to something.
std::optional<std::string> trust_file_from_environment();

// A trust file's contents. Only a regular file of at most kMaxTrustFileBytes
// is read; it is opened without blocking. Otherwise fails with the reason:
// the system's ("No such file or directory (os error 2)"), "not a regular
// file" or "larger than N bytes".
std::expected<std::string, std::string> read_trust_file(const std::string& path);

// Points a libcurl transfer at the roots.
void apply_trust_roots(CURL* curl, const TrustRoots& roots);

// Loads the roots into an OpenSSL context. A system bundle or a directory
// that cannot be read adds nothing; the peer then fails verification.
void apply_trust_roots(SSL_CTX* ctx, const TrustRoots& roots);

}  // namespace http
