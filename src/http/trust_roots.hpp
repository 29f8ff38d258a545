// The trust roots every TLS client here starts from (the WebSocket session,
// the control plane, image fetches): the system's, as the platform's loader
// finds them. The loader reads two variables: SSL_CERT_FILE replaces the
// system bundle and SSL_CERT_DIR the system's hashed directory. So a bundle
// of one private CA pins that CA: the system roots are no longer trusted.
#pragma once

#include <string>

typedef void CURL;
typedef struct ssl_ctx_st SSL_CTX;

namespace http {

struct TrustRoots {
  std::string file;  // a PEM bundle
  std::string dir;   // a directory of hashed certificates (c_rehash)
};

// Read afresh on every call, so that each new client follows the environment.
TrustRoots trust_roots_from_environment();

// Points a libcurl transfer at the roots.
void apply_trust_roots(CURL* curl, const TrustRoots& roots);

// Loads the roots into an OpenSSL context. A bundle or directory that cannot
// be read adds nothing; the peer then fails verification.
void apply_trust_roots(SSL_CTX* ctx, const TrustRoots& roots);

}  // namespace http
