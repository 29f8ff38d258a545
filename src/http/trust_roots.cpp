#include "http/trust_roots.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "http/os_error.hpp"

namespace http {

namespace {

const char* set_variable(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string from_env_or(const char* variable, const char* fallback) {
  const char* value = set_variable(variable);
  return value != nullptr ? value : fallback;
}

struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// OpenSSL's description of the error it reported last; clears its queue.
std::string last_openssl_error() {
  char text[256];
  ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
  ERR_clear_error();
  return text;
}

// Every certificate and revocation list of a PEM text, as the loader of a
// bundle file takes them; a broken block costs the whole bundle.
void add_bundle(X509_STORE* store, const std::string& pem) {
  if (pem.empty()) return;
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (!infos) return;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509) X509_STORE_add_cert(store, info->x509);
    if (info->crl) X509_STORE_add_crl(store, info->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate as its block held it: plain, or in OpenSSL's trusted form,
// which adds the uses it is trusted for and rejected for.
struct CertificateBlock {
  Certificate cert{nullptr, X509_free};
  bool trusted_form = false;
};

// The next certificate of a PEM text in either form, decoded as OpenSSL's
// loader of a bundle file decodes each; blocks of other kinds are skipped.
// None at the end of the text or for a broken block, with OpenSSL's error
// queued either way.
CertificateBlock read_certificate(BIO* in) {
  char* name = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // Asked for the trusted form, OpenSSL takes the plain ones too. A
  // certificate is public: a block that says it is encrypted fails, instead
  // of OpenSSL asking the terminal for a passphrase.
  auto no_passphrase = [](char*, int, int, void*) { return -1; };
  if (!PEM_bytes_read_bio(&data, &length, &name, PEM_STRING_X509_TRUSTED, in, no_passphrase, nullptr)) return {};
  CertificateBlock block;
  block.trusted_form = std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
  const unsigned char* der = data;
  block.cert.reset(block.trusted_form ? d2i_X509_AUX(nullptr, &der, length) : d2i_X509(nullptr, &der, length));
  // The reason PEM_read_bio_X509 gives for a block that is no certificate.
  if (!block.cert) ERR_raise(ERR_LIB_PEM, ERR_R_ASN1_LIB);
  OPENSSL_free(name);
  OPENSSL_free(data);
  return block;
}

}  // namespace

std::optional<std::string> trust_file_from_environment() {
  const char* value = set_variable(X509_get_default_cert_file_env());
  if (value == nullptr) return std::nullopt;
  return value;
}

std::expected<std::string, std::string> read_trust_file(const std::string& path) {
  int fd;
  do {
    // Not blocking: opening a FIFO would otherwise wait for a writer for ever.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  const Descriptor file{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  const std::string too_large = "larger than " + std::to_string(kMaxTrustFileBytes) + " bytes";
  if (static_cast<std::uint64_t>(info.st_size) > kMaxTrustFileBytes) return std::unexpected(too_large);
  // The size is a hint: the file may change while it is read.
  std::string contents(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == contents.size()) {
      if (got > kMaxTrustFileBytes) return std::unexpected(too_large);
      contents.resize(std::min(2 * got, kMaxTrustFileBytes + 1));
    }
    const ssize_t n = ::read(fd, contents.data() + got, contents.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  contents.resize(got);
  return contents;
}

std::expected<PemCertificates, std::string> parse_pem_certificates(std::string_view text) {
  // read_trust_file's limit keeps every bundle far below this.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("bundle too large"));
  ERR_clear_error();
  Bio in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  Bio out(BIO_new(BIO_s_mem()), BIO_free);
  if (!in || !out) return std::unexpected(last_openssl_error());
  PemCertificates parsed;
  for (;;) {
    const CertificateBlock block = read_certificate(in.get());
    if (!block.cert) break;
    // Each in its own form: a certificate rejected for some use stays so.
    const int written = block.trusted_form ? PEM_write_bio_X509_AUX(out.get(), block.cert.get())
                                           : PEM_write_bio_X509(out.get(), block.cert.get());
    if (!written) return std::unexpected(last_openssl_error());
    ++parsed.count;
  }
  const unsigned long err = ERR_peek_last_error();
  // Running out of blocks is how every bundle ends.
  if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE))
    return std::unexpected(last_openssl_error());
  ERR_clear_error();
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  if (size > 0) parsed.pem.assign(data, static_cast<std::size_t>(size));
  return parsed;
}

TrustRoots trust_roots_from_environment() {
  // OpenSSL's own defaults and variable names, as its loader
  // (SSL_CTX_set_default_verify_paths) takes them; only a variable set to
  // nothing counts as unset here, for every client alike.
  TrustRoots roots;
  roots.dir = from_env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  if (auto path = trust_file_from_environment()) {
    TrustFile file;
    file.path = std::move(*path);
    if (auto contents = read_trust_file(file.path); !contents) {
      file.outcome = TrustFile::Outcome::Unreadable;
      file.reason = std::move(contents.error());
    } else if (auto parsed = parse_pem_certificates(*contents); !parsed) {
      file.outcome = TrustFile::Outcome::InvalidPem;
      file.reason = std::move(parsed.error());
    } else {
      file.certificates = parsed->count;
      // Only the certificates go on: what the TLS layer then reads is what
      // was counted here, so it can refuse none of it.
      if (parsed->count > 0) roots.bundle = std::move(parsed->pem);
    }
    roots.file = std::move(file);
    if (!roots.bundle.empty()) return roots;
  }
  // No bundle of its own: the system's, as if the variable were unset.
  if (auto system = read_trust_file(X509_get_default_cert_file())) roots.bundle = std::move(*system);
  return roots;
}

void apply_trust_roots(CURL* curl, const TrustRoots& roots) {
  // No file name at all: libcurl would otherwise fall back to one of its own.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  if (!roots.bundle.empty()) {
    curl_blob blob{const_cast<char*>(roots.bundle.data()), roots.bundle.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(curl, CURLOPT_CAPATH, roots.dir.empty() ? nullptr : roots.dir.c_str());
}

void apply_trust_roots(SSL_CTX* ctx, const TrustRoots& roots) {
  // Each on its own: a missing bundle must not cost the directory.
  add_bundle(SSL_CTX_get_cert_store(ctx), roots.bundle);
  if (!roots.dir.empty()) SSL_CTX_load_verify_locations(ctx, nullptr, roots.dir.c_str());
  ERR_clear_error();
}

}  // namespace http
