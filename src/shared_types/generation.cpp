/*
 * Debug rendering helpers for generation requests. Prompts longer than the limit are cut at a
 * UTF-8 character boundary and followed by their full length. GenerateParameters is shown with all
 * ten members in declaration order, including those that never travel.
 */
#include "shared_types/generation.hpp"

namespace shared::types::request {

namespace {

// Prompts can be whole documents; logs keep their first 100 bytes.
constexpr std::size_t kPromptDebugLimit = 100;

// Steps back over UTF-8 continuation bytes (10xxxxxx); if byte 100 is the third byte of a
// character that starts at 98, the result is 98.
std::size_t char_boundary_at_or_before(const std::string& s, std::size_t pos) {
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

}  // namespace

void debug_prompt(wire::DebugWriter& w, const std::string& prompt) {
  std::string& out = w.out();
  // Prompts of at most 100 bytes are written whole.
  if (prompt.size() <= kPromptDebugLimit) {
    out += prompt;
    return;
  }
  out.append(prompt, 0, char_boundary_at_or_before(prompt, kPromptDebugLimit));
  out += "... (";
  // The count is prompt.size(), the length in bytes.
  out += std::to_string(prompt.size());
  out += " chars)";
}

void debug_generate_parameters(wire::DebugWriter& w, const GenerateParameters& p) {
  static constexpr std::array<std::string_view, 10> names{
      "stop_sequences", "max_num_tokens", "min_num_tokens", "temperature",   "top_p",
      "serialized_python", "max_ttft_ms", "tool_uris",      "resolved_tools", "recursion_depth",
  };
  // record calls the lambda once for each index, and the switch cases follow the order of names.
  w.record("GenerateParameters", names.size(), [&](std::size_t i) {
    w.out() += names[i];
    w.out() += ": ";
    switch (i) {
      case 0: wire::write_debug(w, p.stop_sequences); break;
      case 1: wire::write_debug(w, p.max_num_tokens); break;
      case 2: wire::write_debug(w, p.min_num_tokens); break;
      case 3: wire::write_debug(w, p.temperature); break;
      case 4: wire::write_debug(w, p.top_p); break;
      case 5: wire::write_debug(w, p.serialized_python); break;
      case 6: wire::write_debug(w, p.max_ttft_ms); break;
      case 7: wire::write_debug(w, p.tool_uris); break;
      case 8: wire::write_debug(w, p.resolved_tools); break;
      case 9: wire::write_debug(w, p.recursion_depth); break;
    }
  });
}

}  // namespace shared::types::request
