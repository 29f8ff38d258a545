// Generation records shared with the model server: the settings and request
// the client sends, and the timing, usage and finish figures it reads back.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "wire/wire.hpp"

namespace shared::types {

// Timing figures of one generation.
struct Timings {
  std::optional<wire::Duration> kv_cache_allocated;
  wire::Duration ttft_from_creation;
  std::optional<wire::Duration> ttft_from_cache_allocation;
  std::optional<wire::Duration> tbt;  // absent for single-token replies
  std::optional<wire::f32> spec_dec_acceptance_rate;

  friend bool operator==(const Timings&, const Timings&) = default;
};

namespace request {

// Generation settings. Only seven of the ten members travel; the other three
// (serialized_python, resolved_tools, recursion_depth) stay in memory with the
// model handle that owns the settings, which is why the wire description below
// lists fewer fields, in a different order, than the struct declares.
struct GenerateParameters {
  std::vector<std::string> stop_sequences;
  std::optional<wire::u32> max_num_tokens;
  wire::u32 min_num_tokens = 0;
  wire::f32 temperature = 1.0f;
  wire::f32 top_p = 1.0f;
  std::string serialized_python;
  wire::u64 max_ttft_ms = 300000;
  std::vector<std::string> tool_uris;
  // Tool name -> the tool's description as JSON text. Never sent, so the
  // description is kept as the text it arrived as.
  std::optional<std::map<std::string, std::string>> resolved_tools;
  wire::u8 recursion_depth = 0;

  friend bool operator==(const GenerateParameters&, const GenerateParameters&) = default;
};

// A generation from a prompt text (the StringCreate command).
struct GenerateRequest {
  std::string prompt;
  std::string model_tag;
  GenerateParameters create_params;
  bool streaming = false;
  std::optional<wire::isize> adapter_idx;

  friend bool operator==(const GenerateRequest&, const GenerateRequest&) = default;
};

// Debug rendering of the members that the wire description cannot express.
void debug_generate_parameters(wire::DebugWriter& w, const GenerateParameters& p);
void debug_prompt(wire::DebugWriter& w, const std::string& prompt);

}  // namespace request

namespace response {

struct Usage {
  wire::u32 completion_tokens = 0;
  wire::u32 prompt_tokens = 0;
  std::optional<wire::Uuid> usage_id;

  friend bool operator==(const Usage&, const Usage&) = default;
};

// Why generation stopped. On the wire the names are lower case; the debug
// form uses the variant names.
struct FinishReason : std::variant<std::monostate, std::monostate, std::monostate, std::monostate> {
  using variant::variant;
  enum Kind : std::size_t { Stop, Length, Running, Timeout };
  FinishReason() = default;
  FinishReason(Kind k) { emplace_kind(k); }  // NOLINT: implicit on purpose
  Kind kind() const { return static_cast<Kind>(index()); }

 private:
  void emplace_kind(Kind k);
};

inline void FinishReason::emplace_kind(Kind k) {
  switch (k) {
    case Stop: emplace<0>(); break;
    case Length: emplace<1>(); break;
    case Running: emplace<2>(); break;
    case Timeout: emplace<3>(); break;
  }
}

}  // namespace response

using request::GenerateParameters;
using request::GenerateRequest;
using response::FinishReason;
using response::Usage;

}  // namespace shared::types

template <>
struct wire::Describe<shared::types::Timings> {
  using T = shared::types::Timings;
  static constexpr std::string_view name = "Timings";
  static constexpr auto fields = std::tuple{
      wire::field("kv_cache_allocated", &T::kv_cache_allocated),
      wire::field("ttft_from_creation", &T::ttft_from_creation),
      wire::field("ttft_from_cache_allocation", &T::ttft_from_cache_allocation),
      wire::field("tbt", &T::tbt),
      wire::field("spec_dec_acceptance_rate", &T::spec_dec_acceptance_rate),
  };
};

template <>
struct wire::Describe<shared::types::request::GenerateParameters> {
  using T = shared::types::request::GenerateParameters;
  static constexpr std::string_view name = "GenerateParameters";
  // Wire fields only, in wire order. Every one may be left out of JSON input.
  static constexpr auto fields = std::tuple{
      wire::field("stop_sequences", &T::stop_sequences).defaulted(),
      wire::field("max_num_tokens", &T::max_num_tokens),
      wire::field("min_num_tokens", &T::min_num_tokens).defaulted(),
      wire::field("temperature", &T::temperature).defaulted(),
      wire::field("top_p", &T::top_p).defaulted(),
      wire::field("max_ttft_ms", &T::max_ttft_ms).defaulted(),
      wire::field("tool_uris", &T::tool_uris).defaulted(),
  };
  // The debug form shows all ten members in declaration order.
  static void debug(wire::DebugWriter& w, const T& v) {
    shared::types::request::debug_generate_parameters(w, v);
  }
};

template <>
struct wire::Describe<shared::types::request::GenerateRequest> {
  using T = shared::types::request::GenerateRequest;
  static constexpr std::string_view name = "GenerateRequest";
  static constexpr auto fields = std::tuple{
      wire::field("prompt", &T::prompt).debug(&shared::types::request::debug_prompt),
      wire::field("model_tag", &T::model_tag),
      wire::field("create_params", &T::create_params).defaulted(),
      wire::field("streaming", &T::streaming).doc("if `true` the response will be a stream").defaulted(),
      wire::field("adapter_idx", &T::adapter_idx),
  };
};

template <>
struct wire::Describe<shared::types::response::Usage> {
  using T = shared::types::response::Usage;
  static constexpr std::string_view name = "Usage";
  static constexpr auto fields = std::tuple{
      wire::field("completion_tokens", &T::completion_tokens),
      wire::field("prompt_tokens", &T::prompt_tokens),
      wire::field("usage_id", &T::usage_id),
  };
};

template <>
struct wire::Describe<shared::types::response::FinishReason> {
  using T = shared::types::response::FinishReason;
  static constexpr std::string_view name = "FinishReason";
  static constexpr std::array variants{
      wire::variant("stop"),
      wire::variant("length"),
      wire::variant("running"),
      wire::variant("timeout"),
  };
  static void debug(wire::DebugWriter& w, const T& v) {
    static constexpr std::array<std::string_view, 4> names{"Stop", "Length", "Running", "Timeout"};
    w.out() += names[v.index()];
  }
};
