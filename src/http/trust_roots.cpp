#include "http/trust_roots.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace http {

namespace {

std::string from_env_or(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : fallback;
}

}  // namespace

TrustRoots trust_roots_from_environment() {
  // OpenSSL's own defaults and variable names: the very rule its loader
  // (SSL_CTX_set_default_verify_paths) applies.
  return {from_env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
          from_env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
}

void apply_trust_roots(CURL* curl, const TrustRoots& roots) {
  curl_easy_setopt(curl, CURLOPT_CAINFO, roots.file.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, roots.dir.c_str());
}

void apply_trust_roots(SSL_CTX* ctx, const TrustRoots& roots) {
  // Each on its own: a missing bundle must not cost the directory.
  SSL_CTX_load_verify_locations(ctx, roots.file.c_str(), nullptr);
  SSL_CTX_load_verify_locations(ctx, nullptr, roots.dir.c_str());
  ERR_clear_error();
}

}  // namespace http
