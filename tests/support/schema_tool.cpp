// Prints the protocol fingerprint, or one of the six root schema documents
// that it hashes, so the hashed text can be inspected and diffed.
//
//   schema_tool            the fingerprint
//   schema_tool N          root document N (1 to 6), exactly as hashed
#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol_schema/fingerprint.hpp"
#include "tolvasen_shared/tolvasen_protocol.hpp"

int main(int argc, char** argv) {
  using Protocol = tolvasen_shared::tolvasen_protocol::TolvasenProtocol;
  if (argc < 2) {
    std::printf("%s\n", protocol_schema::schema_hash<Protocol>().c_str());
    return 0;
  }
  int n = std::atoi(argv[1]);
  if (n < 1 || n > 6) {
    std::fprintf(stderr, "usage: %s [1-6]\n", argv[0]);
    return 2;
  }
  const std::string text = protocol_schema::root_texts<Protocol>()[static_cast<std::size_t>(n - 1)];
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
