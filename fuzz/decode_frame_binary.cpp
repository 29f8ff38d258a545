// Decodes arbitrary bytes as a binary server frame of the model-server protocol.
// A frame that decodes must encode again, and the bytes of that encoding must
// decode to a frame that encodes to the very same bytes: the reader and the
// writer agree on every layout the reader accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tolvasen_shared/tolvasen_protocol.hpp"
#include "vintu/frames.hpp"
#include "wire/wire.hpp"

namespace {

using Protocol = tolvasen_shared::tolvasen_protocol::TolvasenProtocol;
using ServerFrame = vintu::Frame<vintu::ServerMessage<Protocol>>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = vintu::from_bytes<Protocol>(std::span<const std::uint8_t>(data, size), vintu::ContentType::Binary);
  if (!frame) {
    (void)vintu::to_string(frame.error());
    (void)wire::debug_string(frame.error());
    return 0;
  }
  (void)wire::debug_string(*frame);

  auto first = wire::to_binary(*frame);
  if (!first) std::abort();
  auto again = wire::from_binary<ServerFrame>(first->bytes());
  if (!again) std::abort();
  auto second = wire::to_binary(*again);
  if (!second || !(*second == *first)) std::abort();
  return 0;
}
