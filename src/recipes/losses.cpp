/*
 * Implements the TrainingModel losses on one shared path. Each public method builds a `prepare`
 * function and passes its threads to loss_call, which makes one serialization request per thread
 * in argument order. loss_steps exchanges those requests one after another, turns each reply into
 * a Serialized sample and passes the samples, in the same order, to `prepare`. It then sends the
 * resulting TrainRequest and returns None; any failing step ends the coroutine with its raised
 * error. `prepare` aligns the caller's per-token values to the sample's weights, shifts them for
 * the shifting losses, and names them as loss arguments.
 */
#include "recipes/losses.hpp"

#include "recipes/loss_rules.hpp"
#include "recipes/model_requests.hpp"

namespace velmora_client::ops {

using losses::Args;
using scoring::Serialized;
using Samples = std::vector<Serialized>;
using Prepared = std::expected<rq::TrainRequest, py::Raised>;

namespace {

py::Raised mask_mismatch() { return raised(RecipeError(ts::Error(ts::ClientError{std::string(losses::kMaskMismatch)}))); }

// The values spread over the sample's weights, or the mismatch.
std::expected<Values, py::Raised> aligned(const Values& values, const Serialized& s) {
  // Fails with the mask mismatch unless values has exactly one entry per non-zero weight of s.
  auto out = losses::weight_match(values, s.weights);
  if (!out) return std::unexpected(mask_mismatch());
  return std::move(*out);
}

rq::LossArg floats(Values v) { return rq::LossArg(rq::FloatArray{std::move(v)}); }
rq::LossArg one_float(float f) { return rq::LossArg(f); }

// Serialises the samples one after the other, then sends what `prepare`
// makes of them.
template <class Prepare>
py::Steps loss_steps(Handle model, std::vector<model_requests::Outgoing> serializations, Prepare prepare) {
  const ClientAndRT& client = *inner_of(*model).client;
  Samples samples;
  // Each request is awaited before the next goes out, so samples[i] answers serializations[i].
  for (model_requests::Outgoing& request : serializations) {
    auto reply = co_await model_requests::exchange<Kind::SerializedThread>(client, std::move(request));
    if (!reply) co_return raised(reply.error());
    auto s = scoring::from_reply(std::move(*reply));
    if (!s) co_return raised(RecipeError(ts::Error(ts::ClientError{std::move(s.error())})));
    samples.push_back(std::move(*s));
  }
  // prepare runs only once every serialization has succeeded. Its error is already raised and is
  // returned as it is.
  Prepared request = prepare(inner_of(*model).model_tag, std::move(samples));
  if (!request) co_return std::move(request.error());
  auto result = co_await model_requests::exchange<Kind::Result>(client, std::move(*request));
  if (!result) co_return raised(result.error());
  // A Result reply can still carry a failure, which is turned into a RecipeError here.
  if (auto done = ts::unit_result_to_result(std::move(*result)); !done) co_return raised(RecipeError(std::move(done.error())));
  co_return py::Ref::borrow(Py_None);
}

rq::SerializeStringThreadRequest serialization(const std::string& tag, const thread::StringThread& t) {
  return {tag, t.turns};
}
rq::SerializeTokenizedThreadRequest serialization(const std::string& tag, const thread::TokenizedThread& t) {
  return {tag, thread::strip_text_turns(t.turns)};
}

// The thread trained on its last turn only: that turn counts its last token
// (LastToken, 1.0), every other turn keeps its flavor with mult 0.
thread::StringThread last_turn_weighted(thread::StringThread t) {
  // An empty thread comes back unchanged.
  for (auto& pair : t.turns) pair.second.mult = 0.0f;
  if (!t.turns.empty()) t.turns.back().second = rq::TurnWeight{rq::TurnWeightEnum::LastToken, 1.0f};
  return t;
}

template <class Prepare, class... Threads>
PyObject* loss_call(const char* name, Handle m, Prepare prepare, const Threads&... threads) {
  const std::string& tag = inner_of(*m).model_tag;
  std::vector<model_requests::Outgoing> serializations;
  (serializations.emplace_back(serialization(tag, threads)), ...);
  return py::run_steps(name, py::class_name<TrainingModel>(),
                       loss_steps(std::move(m), std::move(serializations), std::move(prepare)));
}

// A shifting loss: weights and aligned lists lose their first element.
std::expected<Values, py::Raised> shifted_weights(const Serialized& s) {
  // Callers align their values first. An empty thread with empty value lists therefore reports
  // EmptyThreadError, while non-empty values report the mask mismatch.
  if (s.weights.empty()) return std::unexpected(raised(RecipeError(EmptyThreadError{})));
  return losses::shifted(s.weights);
}

// The pairwise losses send no image tokens, so they refuse samples with any.
std::optional<py::Raised> without_images(const Samples& samples) {
  for (const auto& s : samples)
    if (!s.image_tokens.empty()) return raised_text("not yet implemented");
  return std::nullopt;
}

}  // namespace

PyObject* train_language_modelling(Handle m, StringArg thread) {
  // Trains on the thread's own weights shifted by one, with no named arguments. The sample's image
  // tokens go along.
  return loss_call("train_language_modelling", std::move(m), [](const std::string& tag, Samples s) -> Prepared {
    auto target = shifted_weights(s[0]);
    if (!target) return std::unexpected(std::move(target.error()));
    return losses::train_request(tag, std::move(s[0]), std::move(*target), {}, "quenlith.loss/cross_entropy_loss");
  }, thread.inner);
}

PyObject* train_ppo(Handle m, TokenizedArg thread, Values trajectory_logprobs, Values advantages, float clip_range) {
  // Captured by copy, so the lambda owns its values wherever loss_steps calls it.
  auto prepare = [=](const std::string& tag, Samples s) -> Prepared {
    auto adv = aligned(advantages, s[0]);
    if (!adv) return std::unexpected(std::move(adv.error()));
    auto traj = aligned(trajectory_logprobs, s[0]);
    if (!traj) return std::unexpected(std::move(traj.error()));
    auto target = shifted_weights(s[0]);
    if (!target) return std::unexpected(std::move(target.error()));
    // Example: weights [0, 0, 1, 1] and advantages [a, b] align to [0, 0, a, b] and are sent as
    // [0, a, b], beside the target [0, 1, 1]. Each list is one shorter than the weights.
    Args args{{"trajectory_logprobs", floats(losses::shifted(std::move(*traj)))},
              {"advantages", floats(losses::shifted(std::move(*adv)))},
              {"clip_range", one_float(clip_range)}};
    return losses::train_request(tag, std::move(s[0]), std::move(*target), std::move(args), "quenlith.loss/ppo_loss");
  };
  return loss_call("train_ppo", std::move(m), std::move(prepare), thread.inner);
}

PyObject* train_grpo(Handle m, TokenizedArg thread, Values trajectory_logprobs, Values reference_logprobs,
                     Values advantages, float clip_range, float kl_beta) {
  auto prepare = [=](const std::string& tag, Samples s) -> Prepared {
    // Same steps as train_ppo plus reference_logprobs. The first list that fails to align decides
    // the error, and all three lists are shifted together with the target.
    auto adv = aligned(advantages, s[0]);
    if (!adv) return std::unexpected(std::move(adv.error()));
    auto traj = aligned(trajectory_logprobs, s[0]);
    if (!traj) return std::unexpected(std::move(traj.error()));
    auto ref = aligned(reference_logprobs, s[0]);
    if (!ref) return std::unexpected(std::move(ref.error()));
    auto target = shifted_weights(s[0]);
    if (!target) return std::unexpected(std::move(target.error()));
    Args args{{"trajectory_logprobs", floats(losses::shifted(std::move(*traj)))},
              {"reference_logprobs", floats(losses::shifted(std::move(*ref)))},
              {"advantages", floats(losses::shifted(std::move(*adv)))},
              {"clip_range", one_float(clip_range)},
              {"kl_beta", one_float(kl_beta)}};
    return losses::train_request(tag, std::move(s[0]), std::move(*target), std::move(args), "quenlith.loss/grpo_loss");
  };
  return loss_call("train_grpo", std::move(m), std::move(prepare), thread.inner);
}

PyObject* train_gspo(Handle m, TokenizedArg thread, Values trajectory_logprobs, Values reference_logprobs,
                     Values advantage, float left_clip, float right_clip, float kl_beta) {
  auto prepare = [=](const std::string& tag, Samples s) -> Prepared {
    auto traj = aligned(trajectory_logprobs, s[0]);
    if (!traj) return std::unexpected(std::move(traj.error()));
    auto ref = aligned(reference_logprobs, s[0]);
    if (!ref) return std::unexpected(std::move(ref.error()));
    // Counted on the unshifted weights, and only positive ones. Example: weights [0, 1, 1, 1] give
    // 3.
    const wire::u32 completion = losses::completion_count(s[0].weights);
    auto target = shifted_weights(s[0]);
    if (!target) return std::unexpected(std::move(target.error()));
    Args args{{"trajectory_logprobs", floats(losses::shifted(std::move(*traj)))},
              {"reference_logprobs", floats(losses::shifted(std::move(*ref)))},
              {"completion_lens", rq::LossArg(rq::IntArray{{completion}})},
              {"advantage", floats(advantage)},
              {"left_clip", one_float(left_clip)},
              {"right_clip", one_float(right_clip)},
              {"kl_beta", one_float(kl_beta)}};
    return losses::train_request(tag, std::move(s[0]), std::move(*target), std::move(args), "quenlith.loss/gspo_loss");
  };
  return loss_call("train_gspo", std::move(m), std::move(prepare), thread.inner);
}

PyObject* train_trust_region_mse(Handle m, TokenizedArg thread, Values targets, Values clip_center, float clip_range) {
  auto prepare = [=](const std::string& tag, Samples s) -> Prepared {
    auto returns = aligned(targets, s[0]);
    if (!returns) return std::unexpected(std::move(returns.error()));
    auto initial = aligned(clip_center, s[0]);
    if (!initial) return std::unexpected(std::move(initial.error()));
    // No shift here: returns and initial_values keep one entry per weight position, matching the
    // unshifted target.
    Args args{{"returns", floats(std::move(*returns))},
              {"initial_values", floats(std::move(*initial))},
              {"clip_range", one_float(clip_range)}};
    // Copied before the call because s[0] is moved into train_request in the same argument list,
    // and the order in which arguments are evaluated is unspecified.
    Values weights = s[0].weights;
    return losses::train_request(tag, std::move(s[0]), std::move(weights), std::move(args), "quenlith.loss/tr_mse_loss");
  };
  return loss_call("train_trust_region_mse", std::move(m), std::move(prepare), thread.inner);
}

PyObject* train_mse_per_token(Handle m, TokenizedArg thread, Values targets) {
  auto prepare = [=](const std::string& tag, Samples s) -> Prepared {
    auto target = aligned(targets, s[0]);
    if (!target) return std::unexpected(std::move(target.error()));
    // Unshifted, as in train_trust_region_mse: target_value holds one entry per weight position.
    Values weights = s[0].weights;
    return losses::train_request(tag, std::move(s[0]), std::move(weights), {{"target_value", floats(std::move(*target))}},
                                 "quenlith.loss/mse_loss_no_mask");
  };
  return loss_call("train_mse_per_token", std::move(m), std::move(prepare), thread.inner);
}

PyObject* train_mse(Handle m, StringArg thread, float target) {
  auto prepare = [=](const std::string& tag, Samples s) -> Prepared {
    // A single value, so the serialized sample must carry exactly one non-zero weight. Example:
    // weights [0, 0, 1] give target_value [0, 0, target].
    auto value = aligned(Values{target}, s[0]);
    if (!value) return std::unexpected(std::move(value.error()));
    Values weights = s[0].weights;
    return losses::train_request(tag, std::move(s[0]), std::move(weights), {{"target_value", floats(std::move(*value))}},
                                 "quenlith.loss/mse_loss");
  };
  return loss_call("train_mse", std::move(m), std::move(prepare), last_turn_weighted(thread.inner));
}

PyObject* train_ranking(Handle m, StringArg pos_thread, StringArg neg_thread) {
  auto prepare = [](const std::string& tag, Samples s) -> Prepared {
    if (auto refused = without_images(s)) return std::unexpected(std::move(*refused));
    // The samples follow loss_call's argument order: pos was serialized first and neg second.
    Serialized& pos = s[0];
    Serialized& neg = s[1];
    Values neg_weights = neg.weights, pos_weights = pos.weights;
    // The request puts neg first, so the tokens and the target are neg's followed by pos's. The
    // weights were copied beforehand for the same argument-order reason as in
    // train_trust_region_mse.
    return losses::train_two_samples(tag, std::move(neg), std::move(pos), std::move(neg_weights), std::move(pos_weights),
                                     {}, "quenlith.loss/ranking_loss");
  };
  return loss_call("train_ranking", std::move(m), std::move(prepare), last_turn_weighted(pos_thread.inner),
                   last_turn_weighted(neg_thread.inner));
}

PyObject* train_dpo(Handle m, StringArg sample_pos, StringArg sample_neg, float ref_logprobs_pos, float ref_logprobs_neg,
                    float beta) {
  auto prepare = [=](const std::string& tag, Samples s) -> Prepared {
    if (auto refused = without_images(s)) return std::unexpected(std::move(*refused));
    Serialized& pos = s[0];
    Serialized& neg = s[1];
    // One reference log-probability per sample, each sent as a one-element array.
    Args args{{"ref_good_logprobs", floats({ref_logprobs_pos})},
              {"ref_bad_logprobs", floats({ref_logprobs_neg})},
              {"completion_lens", rq::LossArg(rq::IntArray{{losses::completion_count(neg.weights),
                                                            losses::completion_count(pos.weights)}})},
              {"beta", one_float(beta)}};
    // The target is the two lists joined: {} then {1.0f} give the single value [1.0], not one
    // weight per token.
    return losses::train_two_samples(tag, std::move(neg), std::move(pos), {}, {1.0f}, std::move(args),
                                     "quenlith.loss/dpo_loss");
  };
  // Both threads are serialized as given, unlike train_ranking, which weights only their last
  // turns.
  return loss_call("train_dpo", std::move(m), std::move(prepare), sample_pos.inner, sample_neg.inner);
}

}  // namespace velmora_client::ops
