/*
 * Gives the subprotocol text of each encoding and the display and debug texts of the codec errors.
 * The display text puts the alternative's name before the inner error's own text. The debug form,
 * written through wire's DebugWriter, wraps the inner error's debug form in the alternative's
 * name.
 */
#include "vintu/frames.hpp"

namespace vintu {

std::string to_string(ContentType ct) {
  // Any value other than Json names the binary media type.
  return std::string(ct == ContentType::Json ? kJsonMediaType : kBinaryMediaType);
}

std::string to_string(const Utf8Error& e) {
  // With error_len 2 and valid_up_to 5 this reads "invalid utf-8 sequence of 2 bytes from index
  // 5". Without error_len, the input ended inside a sequence.
  if (e.error_len)
    return "invalid utf-8 sequence of " + std::to_string(*e.error_len) + " bytes from index " +
           std::to_string(e.valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(e.valid_up_to);
}

std::string to_string(const SerializationDeserializationError& e) {
  switch (e.index()) {
    case SerializationDeserializationError::kJsonCodecError:
      return "JsonCodecError: " + std::get<0>(e).text();
    case SerializationDeserializationError::kBinaryCodecError:
      return "BinaryCodecError: " + std::string(wire::binary_error_text(std::get<1>(e)));
    // The only other index is the Utf8Error alternative.
    default:
      return "Utf8Error: " + to_string(std::get<2>(e));
  }
}

void debug_json_error(wire::DebugWriter& w, const wire::JsonError& e) {
  // The JSON error shows its place as plain numbers, the same in the pretty form.
  std::string& out = w.out();
  out += "Error(";
  wire::debug_append_str(out, e.message);
  out += ", line: " + std::to_string(e.line) + ", column: " + std::to_string(e.column) + ")";
}

}  // namespace vintu

namespace wire {

void Describe<vintu::SerializationDeserializationError>::debug(DebugWriter& w,
                                                               const vintu::SerializationDeserializationError& e) {
  using E = vintu::SerializationDeserializationError;
  switch (e.index()) {
    case E::kJsonCodecError:
      w.wrapper("JsonCodecError", [&] { vintu::debug_json_error(w, std::get<0>(e)); });
      break;
    case E::kBinaryCodecError:
      // The binary error appears by its name here, whereas the display form uses its descriptive
      // text.
      w.wrapper("BinaryCodecError", [&] { w.out() += binary_error_name(std::get<1>(e)); });
      break;
    default:
      w.wrapper("Utf8Error", [&] { write_debug(w, std::get<2>(e)); });
      break;
  }
}

}  // namespace wire
