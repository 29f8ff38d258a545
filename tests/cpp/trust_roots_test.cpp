// The trust roots every TLS client starts from: which variables count, and
// which files are read. tests/python/test_trust_roots.py takes the three
// clients against a server of a private CA.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "../support/temp_dir.hpp"
#include "http/trust_roots.hpp"

namespace {

namespace fs = std::filesystem;
using velmora_test::TempDir;

// Sets a variable (or unsets it, for nullopt) for the life of the object.
class Variable {
 public:
  // Reads the old value before changing anything, so the destructor can put it back. A variable
  // that was set to an empty string counts as set, because getenv returns a non-null pointer for
  // it, so it is restored as empty rather than unset.
  Variable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Puts back the saved value, or unsets the variable if it had none. Objects in one scope are
  // destroyed in reverse order, so each restores the state its constructor found.
  ~Variable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. Every caller here passes a
  // string literal.
  const char* name_;
  // nullopt means the variable was unset when the object was built; any string, even an empty one,
  // means it was set.
  std::optional<std::string> old_;
};

// The PEM text of a self-signed certificate named `name`, of its key, and of
// the certificate in OpenSSL's trusted form, trusted for servers and
// rejected for clients.
struct SelfSigned {
  std::string cert, key, trusted;
};

// Makes a P-256 key and a certificate whose issuer is its own subject, serial 1, valid from now
// for 86400 seconds (one day), signed with SHA-256. The plain certificate and key are written out
// before any trust settings are attached, so only `trusted` carries them.
SelfSigned self_signed(const char* name) {
  // Runs `write` against a memory BIO and copies the buffered bytes into a string. A failed write
  // is recorded as a test failure, but whatever was buffered is still returned.
  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    EXPECT_TRUE(write(out.get()));
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so it is copied into a string before `out` frees
    // the BIO at the end of the lambda.
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  };
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw_key = nullptr;
  // The && chain stops at the first failing step. raw_key then stays null and the failure is
  // recorded instead of aborting the test.
  EXPECT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) > 0 &&
              EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) > 0 &&
              EVP_PKEY_keygen(ctx.get(), &raw_key) > 0);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw_key, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // A length of -1 takes the name up to its terminating NUL, and a location of -1 appends the
  // entry after any existing ones.
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // Setting the issuer to the subject makes the certificate self-signed; it is then signed with
  // its own key below.
  X509_set_issuer_name(cert.get(), subject);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  SelfSigned made{pem([&](BIO* out) { return PEM_write_bio_X509(out, cert.get()); }),
                  pem([&](BIO* out) {
                    return PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
                  }),
                  ""};
  // The trust and reject settings are attached only after `made.cert` and `made.key` are written,
  // so the plain PEM has no trust settings.
  EXPECT_TRUE(X509_add1_trust_object(cert.get(), OBJ_nid2obj(NID_server_auth)) &&
              X509_add1_reject_object(cert.get(), OBJ_nid2obj(NID_client_auth)));
  // The _AUX writer adds the trust settings to the output, which gives OpenSSL's
  // trusted-certificate form.
  made.trusted = pem([&](BIO* out) { return PEM_write_bio_X509_AUX(out, cert.get()); });
  return made;
}

// Reads the file that OpenSSL reports as its default bundle. A failed read gives an empty string.
// This is the bundle expected whenever SSL_CERT_FILE does not replace it.
std::string system_bundle() {
  return http::read_trust_file(X509_get_default_cert_file()).value_or(std::string());
}

// Each case sets both variables and checks the result. An unset or empty SSL_CERT_DIR falls back
// to OpenSSL's default directory, while any other value is taken as it stands.
TEST(TrustRoots, AnEmptyVariableCountsAsUnset) {
  TempDir tmp("trust_roots_test_");
  const std::string bundle = (tmp / "ca.pem").string();
  const std::string cert = self_signed("velmora test root").cert;
  std::ofstream(bundle) << cert;
  const std::string default_dir = X509_get_default_cert_dir();
  struct Case {
    std::optional<std::string> file, dir;
    std::string bundle_text, dir_seen;
  } cases[] = {
      {bundle, std::nullopt, cert, default_dir},
      {bundle, "", cert, default_dir},
      {bundle, "/some/dir", cert, "/some/dir"},
      {"", "/some/dir", "", "/some/dir"},
  };
  for (const auto& c : cases) {
    // Both objects are destroyed at the end of each iteration, so every case starts from the
    // environment the test began with.
    Variable file("SSL_CERT_FILE", c.file), dir("SSL_CERT_DIR", c.dir);
    const http::TrustRoots roots = http::trust_roots_from_environment();
    EXPECT_EQ(roots.dir, c.dir_seen) << c.dir.value_or("(unset)");
    // The last case reads the system bundle, whose text is compared after the loop instead.
    if (!c.bundle_text.empty()) {
      EXPECT_EQ(roots.bundle, c.bundle_text);
    }
    // A path comes back only for a non-empty SSL_CERT_FILE. Both an empty and an unset variable
    // give nullopt.
    EXPECT_EQ(http::trust_file_from_environment(), c.file && !c.file->empty() ? c.file : std::nullopt);
    EXPECT_EQ(roots.file.has_value(), c.file && !c.file->empty());
  }
  // An empty SSL_CERT_FILE reads the system's bundle, as an unset one does.
  Variable unset_dir("SSL_CERT_DIR", std::nullopt);
  // The system bundle is captured with SSL_CERT_FILE unset, to compare with what an empty value
  // yields.
  std::string system_bundle;
  {
    // The inner scope restores the variable before the empty value is set below, so the two
    // objects never overlap.
    Variable file("SSL_CERT_FILE", std::nullopt);
    system_bundle = http::trust_roots_from_environment().bundle;
  }
  Variable file("SSL_CERT_FILE", "");
  EXPECT_TRUE(http::trust_roots_from_environment().bundle == system_bundle);  // not shown: hundreds of kilobytes
}

// A bundle replaces the system's only when it parses to at least one
// certificate; then only its certificates go on. Otherwise the system bundle
// stays, and the directory in every case.
TEST(TrustRoots, ABundleOfNoCertificateLeavesTheSystemBundle) {
  // Each case writes its own file, points SSL_CERT_FILE at it and checks the load outcome, the
  // certificate count and the bundle handed on.
  TempDir tmp("trust_roots_test_");
  const SelfSigned one = self_signed("velmora test root one"), two = self_signed("velmora test root two");
  // The body is not valid base64, so the block cannot be decoded at all.
  const std::string broken = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  // The body is valid base64 but does not parse as a certificate, which gives InvalidPem rather
  // than a count of zero.
  const std::string not_der = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // The expected bundle for every case whose file does not replace the system one.
  const std::string system = system_bundle();
  using Outcome = http::TrustFile::Outcome;
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // no file at all for nullopt
    Outcome outcome;
    std::size_t certificates;
    // This is a reference to one of the strings built above, all of which outlive the case array.
    const std::string& bundle;  // what the TLS layer gets
  };
  // Only certificate blocks survive, in file order. For the second case below, the junk and the
  // key are dropped, leaving `two` followed by `one`.
  const std::string both = two.cert + one.cert, two_then_trusted = two.cert + one.trusted;
  const Case cases[] = {
      {"one certificate", one.cert, Outcome::Loaded, 1, one.cert},
      {"two among text and a key", "junk\n" + two.cert + two.key + "more junk\n" + one.cert, Outcome::Loaded, 2, both},
      // OpenSSL's trusted form goes on as it came, with its trust settings.
      {"the trusted form", one.trusted, Outcome::Loaded, 1, one.trusted},
      {"a certificate, then the trusted form", two.cert + one.trusted, Outcome::Loaded, 2, two_then_trusted},
      {"empty", "", Outcome::Loaded, 0, system},
      {"no PEM at all", "not a bundle\n", Outcome::Loaded, 0, system},
      {"a key only", one.key, Outcome::Loaded, 0, system},
      {"a broken block", broken, Outcome::InvalidPem, 0, system},
      {"a certificate, then a broken block", one.cert + broken, Outcome::InvalidPem, 0, system},
      {"a block that is no certificate", not_der, Outcome::InvalidPem, 0, system},
      {"missing", std::nullopt, Outcome::Unreadable, 0, system},
  };
  // A counter gives each case a fresh file name, so no case reads a file written for an earlier
  // one.
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = (tmp.path() / ("bundle" + std::to_string(n++) + ".pem")).string();
    // For the nullopt case no file is created, which gives the Unreadable outcome.
    if (c.contents) std::ofstream(path) << *c.contents;
    // The directory is set in every case to show that it survives a bundle that fails to load.
    Variable file("SSL_CERT_FILE", path), dir("SSL_CERT_DIR", "/some/dir");
    const http::TrustRoots roots = http::trust_roots_from_environment();
    // The file record exists whenever SSL_CERT_FILE is non-empty, even for missing or invalid
    // files. ASSERT stops the case because the checks below dereference it.
    ASSERT_TRUE(roots.file) << c.name;
    EXPECT_EQ(roots.file->path, path) << c.name;
    EXPECT_EQ(roots.file->outcome, c.outcome) << c.name;
    EXPECT_EQ(roots.file->certificates, c.certificates) << c.name;
    // A reason is given exactly when the outcome is not Loaded. It is printed on mismatch to help
    // diagnose the failure.
    EXPECT_EQ(roots.file->reason.empty(), c.outcome == Outcome::Loaded) << c.name << ": " << roots.file->reason;
    EXPECT_TRUE(roots.bundle == c.bundle) << c.name;  // not shown: the system's is hundreds of kilobytes
    EXPECT_EQ(roots.dir, "/some/dir") << c.name;
  }
}

// read_trust_file must refuse a non-regular file or an oversize one before reading it, and report
// errors as text.
TEST(TrustRoots, OnlyARegularFileOfSaneSizeIsRead) {
  TempDir tmp("trust_roots_test_");
  const fs::path pem = tmp / "ca.pem", fifo = tmp / "fifo", at_limit = tmp / "at", over = tmp / "over";
  // The header line is 27 characters plus a newline, which gives the 28 bytes expected below.
  std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\n";
  // The FIFO gets no writer, so a plain blocking open of it would never return.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Creates an empty file, then extends it with resize_file so that no data bytes have to be
  // written.
  auto sparse = [](const fs::path& path, std::uintmax_t size) {
    std::ofstream{path};
    fs::resize_file(path, size);
  };
  sparse(at_limit, http::kMaxTrustFileBytes);
  // 1 << 34 is 17179869184 bytes, far over the limit. The size must be checked before reading, or
  // the five-second bound below fails.
  sparse(over, std::uintmax_t{1} << 34);
  const std::string too_large = "larger than " + std::to_string(http::kMaxTrustFileBytes) + " bytes";
  struct Case {
    std::string path;
    std::optional<std::size_t> size;  // read whole, or refused with `why`
    std::string why;
  } cases[] = {
      {pem.string(), 28, ""},
      {at_limit.string(), http::kMaxTrustFileBytes, ""},
      {over.string(), std::nullopt, too_large},
      {fifo.string(), std::nullopt, "not a regular file"},  // no writer: opening it must not wait for one
      {"/dev/zero", std::nullopt, "not a regular file"},    // would never end
      {(tmp / "missing").string(), std::nullopt, "No such file or directory (os error 2)"},
      {(tmp / "").string(), std::nullopt, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    // Each read is timed, because the FIFO, /dev/zero and the huge file would block or run for a
    // long time if they were opened or read naively.
    const auto began = std::chrono::steady_clock::now();
    auto read = http::read_trust_file(c.path);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << c.path;
    if (c.size) {
      ASSERT_TRUE(read.has_value()) << c.path << ": " << read.error();
      EXPECT_EQ(read->size(), *c.size) << c.path;
    } else {
      ASSERT_FALSE(read.has_value()) << c.path;
      EXPECT_EQ(read.error(), c.why) << c.path;
    }
  }
}

}  // namespace
