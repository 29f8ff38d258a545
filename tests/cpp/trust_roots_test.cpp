// The trust roots every TLS client starts from: which variables count, and
// which files are read. tests/python/test_trust_roots.py takes the three
// clients against a server of a private CA.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  Variable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~Variable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TrustRoots, AnEmptyVariableCountsAsUnset) {
  TempDir tmp("trust_roots_test_");
  const std::string bundle = (tmp / "ca.pem").string();
  std::ofstream(bundle) << "PEM";
  const std::string default_dir = X509_get_default_cert_dir();
  struct Case {
    std::optional<std::string> file, dir;
    std::string bundle_text, dir_seen;
  } cases[] = {
      {bundle, std::nullopt, "PEM", default_dir},
      {bundle, "", "PEM", default_dir},
      {bundle, "/some/dir", "PEM", "/some/dir"},
      {"", "/some/dir", "", "/some/dir"},
  };
  for (const auto& c : cases) {
    Variable file("SSL_CERT_FILE", c.file), dir("SSL_CERT_DIR", c.dir);
    const http::TrustRoots roots = http::trust_roots_from_environment();
    EXPECT_EQ(roots.dir, c.dir_seen) << c.dir.value_or("(unset)");
    if (!c.bundle_text.empty()) {
      EXPECT_EQ(roots.bundle, c.bundle_text);
    }
    EXPECT_EQ(http::trust_file_from_environment(), c.file && !c.file->empty() ? c.file : std::nullopt);
  }
  // An empty SSL_CERT_FILE reads the system's bundle, as an unset one does.
  Variable unset_dir("SSL_CERT_DIR", std::nullopt);
  std::string system_bundle;
  {
    Variable file("SSL_CERT_FILE", std::nullopt);
    system_bundle = http::trust_roots_from_environment().bundle;
  }
  Variable file("SSL_CERT_FILE", "");
  EXPECT_TRUE(http::trust_roots_from_environment().bundle == system_bundle);  // not shown: hundreds of kilobytes
}

TEST(TrustRoots, OnlyARegularFileOfSaneSizeIsRead) {
  TempDir tmp("trust_roots_test_");
  const fs::path pem = tmp / "ca.pem", fifo = tmp / "fifo", at_limit = tmp / "at", over = tmp / "over";
  std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\n";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto sparse = [](const fs::path& path, std::uintmax_t size) {
    std::ofstream{path};
    fs::resize_file(path, size);
  };
  sparse(at_limit, http::kMaxTrustFileBytes);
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
