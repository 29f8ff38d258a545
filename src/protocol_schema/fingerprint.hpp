// The protocol fingerprint: SHA-1 over the schema texts of the six message
// roles of a protocol binding, in the order ask request, ask reply, stream
// request, stream item, client event, server event.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "protocol_schema/schema.hpp"

namespace protocol_schema {

// Lower-case hexadecimal SHA-1 of the bytes.
std::string sha1_hex(std::string_view bytes);

template <class P>
std::array<std::string, 6> root_texts() {
  return {
      schema_text(Generator::root<typename P::AskRequest>()),
      schema_text(Generator::root<typename P::AskReply>()),
      schema_text(Generator::root<typename P::StreamRequest>()),
      schema_text(Generator::root<typename P::StreamItem>()),
      schema_text(Generator::root<typename P::ClientEvent>()),
      schema_text(Generator::root<typename P::ServerEvent>()),
  };
}

template <class P>
std::string schema_hash() {
  std::string all;
  for (const auto& t : root_texts<P>()) all += t;
  return sha1_hex(all);
}

}  // namespace protocol_schema
