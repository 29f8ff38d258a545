// Decodes arbitrary bytes as a JSON server frame of the model-server protocol,
// the way a binary message on a JSON connection is read (UTF-8 check, then
// JSON) and the way a text message is read (JSON, else Raw). A decoded frame is
// written again in both encodings and in the debug forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "tolvasen_shared/tolvasen_protocol.hpp"
#include "vintu/frames.hpp"
#include "wire/wire.hpp"

namespace {

using Protocol = tolvasen_shared::tolvasen_protocol::TolvasenProtocol;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = vintu::from_bytes<Protocol>(std::span<const std::uint8_t>(data, size), vintu::ContentType::Json);
  if (!frame) {
    (void)vintu::to_string(frame.error());
    (void)wire::debug_string(frame.error());
    if (frame.error().index() == vintu::SerializationDeserializationError::kUtf8Error) return 0;
    // Valid UTF-8 that is no frame: a text message delivers it as Raw.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto raw = vintu::text_frame_or_raw<Protocol>(text);
    if (!raw.is_data() || raw.index() != 0 ||
        std::get<0>(raw).index() != vintu::ServerMessage<Protocol>::kRaw)
      std::abort();
    return 0;
  }
  (void)wire::debug_string(*frame);
  (void)wire::debug_pretty(*frame);
  // Floats beyond the f32 range read as infinities, which JSON writes as
  // null, so the text need not read back; writing must not fail.
  if (!wire::to_json(*frame)) std::abort();
  if (!wire::to_binary(*frame)) std::abort();
  return 0;
}
