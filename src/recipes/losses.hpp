// The nine loss methods of TrainingModel: each serialises its thread or
// threads, shapes the caller's values into the loss's named arguments and
// sends one training request.
#pragma once

#include <vector>

#include "recipes/model.hpp"
#include "recipes/thread_objects.hpp"

namespace velmora_client::ops {

using StringArg = thread::StringThreadWithMetadata;
using TokenizedArg = thread::TokenizedThreadWithMetadata;
using Values = std::vector<float>;
using Handle = velmora::py::Borrow<TrainingModel>;

// Target: the serialized weights shifted by one. A thread with empty weights fails.
PyObject* train_language_modelling(Handle m, StringArg thread);
// Both lists need one entry per non-zero weight of the serialized thread.
PyObject* train_ppo(Handle m, TokenizedArg thread, Values trajectory_logprobs, Values advantages, float clip_range);
PyObject* train_grpo(Handle m, TokenizedArg thread, Values trajectory_logprobs, Values reference_logprobs,
                     Values advantages, float clip_range, float kl_beta);
// advantage is forwarded unchanged, while both logprob lists follow the weights.
PyObject* train_gspo(Handle m, TokenizedArg thread, Values trajectory_logprobs, Values reference_logprobs,
                     Values advantage, float left_clip, float right_clip, float kl_beta);
// targets and clip_center follow the weights, unshifted.
PyObject* train_trust_region_mse(Handle m, TokenizedArg thread, Values targets, Values clip_center, float clip_range);
PyObject* train_mse_per_token(Handle m, TokenizedArg thread, Values targets);
// Trains the thread's last turn against the single target.
PyObject* train_mse(Handle m, StringArg thread, float target);
// Fails on samples that carry image tokens.
PyObject* train_ranking(Handle m, StringArg pos_thread, StringArg neg_thread);
// Sends neg before pos. Fails on samples that carry image tokens.
PyObject* train_dpo(Handle m, StringArg sample_pos, StringArg sample_neg, float ref_logprobs_pos,
                    float ref_logprobs_neg, float beta);

}  // namespace velmora_client::ops
