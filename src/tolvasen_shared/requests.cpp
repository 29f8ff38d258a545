/*
 * Builds the Spawn command the model builder sends, and holds the shortened and masked debug
 * renderers that the wire descriptions in requests.hpp attach to fields. new_without_ranks clamps
 * the training, inference and batch limits against each other and against kv_cache_len, and warns
 * through this file's log target when the training budget cuts the sequence length. Each
 * debug_fields helper appends to the DebugWriter's output buffer; the optional ones write
 * Some(...) or None. The Describe specialisations at the end reuse int_vec and long_text for the
 * token-or-string and int-array forms.
 */
#include "tolvasen_shared/requests.hpp"

#include <algorithm>

#include "logging/log.hpp"
#include "tolvasen_shared/constants.hpp"
#include "url/url.hpp"

namespace tolvasen_shared::requests {
namespace {

// Every shortened text field keeps at most this many bytes.
constexpr std::size_t kTextDebugLimit = 100;

constexpr std::string_view kLogTarget = "tolvasen_shared::requests";

// Every warning from this file goes under kLogTarget. The message is passed as a format argument,
// so braces inside a model tag are printed as they are.
void warn(std::string_view message) { logging::warn(kLogTarget, "{}", message); }

}  // namespace

Spawn Spawn::new_without_ranks(std::string model_tag, std::optional<std::string> model_config,
                               std::optional<std::string> model_path, u32 tp, u32 pp, u32 dp, std::string tokenizer,
                               bool tokenizer_pretrained, u32 kv_cache_len, u32 max_seqlen_train, u32 num_adapters,
                               std::optional<u32> max_tokens_in_inf_batch,
                               std::optional<u32> max_tokens_in_train_batch, bool is_trainable,
                               std::optional<std::string> extra_params, std::optional<std::string> api_key,
                               std::optional<SpeculativeDecodingConfig> spec_dec,
                               std::optional<std::string> endpoint) {
  const u32 default_inf_budget = constants::default_max_tokens_in_inf_batch();
  // With no training batch budget given, the budget equals max_seqlen_train, so the check below
  // cannot fire and nothing is cut.
  const u32 train_budget = max_tokens_in_train_batch.value_or(max_seqlen_train);
  // Example: tag "m", max_seqlen_train 8192 and budget 4096 logs "m: max_seqlen_train will be
  // limited by max_tokens_in_train_batch 4096<8192" and stores 4096 as max_seqlen_train.
  if (train_budget < max_seqlen_train) {
    std::string message = model_tag;
    message += ": max_seqlen_train will be limited by max_tokens_in_train_batch ";
    message += std::to_string(train_budget);
    message += '<';
    message += std::to_string(max_seqlen_train);
    warn(message);
  }

  Spawn s;
  s.model_tag = std::move(model_tag);
  s.model_config = std::move(model_config);
  s.model_path = std::move(model_path);
  // tp is optional in Spawn, but this path always fills it.
  s.tp = tp;
  s.pp = pp;
  s.dp = dp;
  s.tokenizer = std::move(tokenizer);
  s.tokenizer_pretrained = tokenizer_pretrained;
  s.kv_cache_len = kv_cache_len;
  s.max_seqlen_train = std::min(train_budget, max_seqlen_train);
  // Bounded by the sequence length asked for, not the one the training
  // budget may have cut: inference is not limited by the training batch.
  s.max_seqlen_inf = std::min(kv_cache_len, max_seqlen_train);
  s.num_adapters = num_adapters;
  // Example: kv_cache_len 4096, with no inference budget given and a default above 4096, stores
  // 4096. An explicit budget is capped the same way.
  s.max_tokens_in_inf_batch = std::min(kv_cache_len, max_tokens_in_inf_batch.value_or(default_inf_budget));
  // Stored as given or defaulted, without the kv_cache_len cap that the inference budget gets.
  s.max_tokens_in_train_batch = train_budget;
  s.is_bidirectional = false;
  s.is_trainable = is_trainable;
  s.spawn_lora = std::nullopt;
  s.override_with_scalar_head = false;
  s.api_key = std::move(api_key);
  s.ranks = std::nullopt;
  // No vocabulary size is known here, so zero is sent.
  s.vocab_size = 0;
  s.extra_params = std::move(extra_params);
  s.spec_dec = std::move(spec_dec);
  s.endpoint = std::move(endpoint);
  return s;
}

namespace debug_fields {

void int_vec(wire::DebugWriter& w, const std::vector<u32>& v) { w.out() += utils::format_int_vec(v); }

void float_vec(wire::DebugWriter& w, const std::vector<f32>& v) { w.out() += utils::format_float_vec(v); }

void nested_float_vec(wire::DebugWriter& w, const std::vector<std::vector<f32>>& v) {
  w.out() += utils::format_nested_float_vec(v);
}

void image_tokens(wire::DebugWriter& w, const std::vector<ImageToken>& v) {
  w.out() += utils::format_image_tokens(v);
}

void long_text(wire::DebugWriter& w, const std::string& v) { w.out() += utils::truncate_string(v, kTextDebugLimit); }

void secret(wire::DebugWriter& w, const std::optional<std::string>& v) {
  if (v)
    w.wrapper("Some", [&] { w.out() += "\"***\""; });
  else
    w.out() += "None";
}

void address(wire::DebugWriter& w, const std::optional<std::string>& v) {
  if (v)
    w.wrapper("Some", [&] { wire::debug_append_str(w.out(), url::redacted_uri(*v)); });
  else
    w.out() += "None";
}

}  // namespace debug_fields
}  // namespace tolvasen_shared::requests

namespace wire {

using tolvasen_shared::requests::debug_fields::int_vec;
using tolvasen_shared::requests::debug_fields::long_text;

// Alternative 0 holds token ids, shown through int_vec. Anything else is the text, cut to
// kTextDebugLimit bytes by long_text.
void Describe<tolvasen_shared::requests::TokensOrString>::debug(DebugWriter& w,
                                                                 const tolvasen_shared::requests::TokensOrString& v) {
  if (const auto* tokens = std::get_if<0>(&v))
    w.wrapper("Tokens", [&] { int_vec(w, *tokens); });
  else
    w.wrapper("String", [&] { long_text(w, std::get<1>(v)); });
}

void Describe<tolvasen_shared::requests::FloatArray>::debug(DebugWriter& w, const T& v) {
  // Unlike IntArray's, this short form carries no length suffix.
  w.wrapper("FloatArray", [&] { w.out() += tolvasen_shared::utils::format_float_items(v.data); });
}

void Describe<tolvasen_shared::requests::IntArray>::debug(DebugWriter& w, const T& v) {
  w.wrapper("IntArray", [&] { int_vec(w, v.data); });
}

}  // namespace wire
