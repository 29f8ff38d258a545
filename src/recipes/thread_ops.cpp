/*
 * Implements InferenceModel operations on threads. Each builds its request from the thread at call
 * time and returns an awaitable, made by model_request or py::run_steps, whose completion turns
 * the server reply into a new thread object or a Python list, float or tuple. Operations needing
 * several requests run as coroutines that await one exchange after another and stop at the first
 * failure. New thread objects keep the input thread's metadata reference. Replies are checked
 * where their shape matters, for example the tokenized turn count or an empty score vector, before
 * they are combined with local data.
 */
#include "recipes/thread_ops.hpp"

#include <fmt/format.h>

#include "recipes/model_requests.hpp"
#include "recipes/py/values.hpp"
#include "recipes/scoring.hpp"
#include "recipes/timings.hpp"

namespace velmora_client::ops {

using thread::StringThread;
using thread::TokenizedThread;
using thread::TokenizedRecipeTurn;

namespace {

// Wraps a message as a client-side ts::Error inside RecipeError, for reply shapes this code
// rejects.
RecipeError client_error(std::string text) { return RecipeError(ts::Error(ts::ClientError{std::move(text)})); }

// The thread continued by a reply turn: only the new turn trains, every
// earlier one keeps its flavor with mult 0.
template <class T, class Turn>
T continued(T thread, Turn reply) {
  // The thread is taken by value, so the caller's copy keeps its weights. For example, turn mults
  // [1, 0.5] become [0, 0], then the reply is appended with a default TurnWeight.
  for (auto& pair : thread.turns) pair.second.mult = 0.0f;
  thread.turns.emplace_back(std::move(reply), rq::TurnWeight{});
  return thread;
}

py::Poll string_thread(py::SharedRef metadata, StringThread inner) {
  // A failure to allocate the Python object becomes the raised outcome instead of a value.
  return py::value_or_raised(thread::new_string_thread_object({std::move(metadata), std::move(inner)}));
}
py::Poll tokenized_thread(py::SharedRef metadata, TokenizedThread inner) {
  return py::value_or_raised(thread::new_tokenized_thread_object({std::move(metadata), std::move(inner)}));
}

rq::RecipeChatRequest chat_request(const InferenceModel& m, const StringThread& t, rq::GenerateParameters params) {
  // Streaming is on exactly when tool URIs are present. Weights are stripped from the turns sent.
  const bool stream = !params.tool_uris.empty();
  return {m.inner->model_tag, rq::turns_without_weights(t.turns), std::move(params), stream};
}

// Tokenized turns paired with the turns they came from. The server answers
// one tokenized turn per turn; any other count would misalign turns and weights.
std::expected<TokenizedThread, RecipeError> paired(const StringThread& t, std::vector<rq::TokenizedTurn> tokenized) {
  // For example, 3 turns answered with 2 tokenized turns fails with "the server returned 2
  // tokenized turns for 3 turns".
  if (tokenized.size() != t.turns.size())
    return std::unexpected(client_error(fmt::format("tokenize_thread: the server returned {} tokenized turns for {} turns",
                                                    tokenized.size(), t.turns.size())));
  // The uuid carries over. Each tokenized turn keeps the text turn it came from and that turn's
  // weight, matched by position.
  TokenizedThread out{{}, t.uuid};
  out.turns.reserve(tokenized.size());
  for (std::size_t i = 0; i < tokenized.size(); ++i)
    out.turns.emplace_back(TokenizedRecipeTurn{std::move(tokenized[i]), t.turns[i].first}, t.turns[i].second);
  return out;
}

rq::TokenizeThreadRequest tokenize_request(const InferenceModel& m, const StringThread& t) {
  // Tokenizing sends only roles and contents, with the weights stripped.
  return {m.inner->model_tag, rq::turns_without_weights(t.turns)};
}

rq::SerializeStringThreadRequest serialize_request(const InferenceModel& m, const StringThread& t) {
  // Serialising sends the turns with their weights; the tokenized form first drops the text kept
  // beside each turn.
  return {m.inner->model_tag, t.turns};
}
rq::SerializeTokenizedThreadRequest serialize_request(const InferenceModel& m, const TokenizedThread& t) {
  return {m.inner->model_tag, thread::strip_text_turns(t.turns)};
}

py::Poll image_tokens_list(const std::vector<rq::ImageToken>& tokens) {
  // Each image token becomes (id, [floats]); "O" adds a reference to `patch`, so the steal above
  // still balances.
  return py::value_or_raised(py::list_of(tokens.size(), [&](std::size_t i) -> PyObject* {
    py::Ref patch = py::Ref::steal(py::list_of(std::span<const float>(tokens[i].second)));
    return patch ? Py_BuildValue("(kO)", static_cast<unsigned long>(tokens[i].first), patch.get()) : nullptr;
  }));
}

py::Poll serialized_tuple(const scoring::Serialized& s) {
  // All three parts are built before any check. An image failure is reported first, then a failure
  // of tokens or weights, whose error is still pending.
  py::Ref tokens = py::Ref::steal(py::list_of(std::span<const wire::u32>(s.tokens)));
  py::Poll images = image_tokens_list(s.image_tokens);
  py::Ref weights = py::Ref::steal(py::list_of(std::span<const float>(s.weights)));
  if (auto* raised = std::get_if<py::Raised>(&images)) return std::move(*raised);
  if (!tokens || !weights) return py::take_raised();
  // The result is the tuple (tokens, image tokens, weights).
  return py::value_or_raised(PyTuple_Pack(3, tokens.get(), std::get<py::Ref>(images).get(), weights.get()));
}

py::Poll f32_list(std::span<const float> v) { return py::value_or_raised(py::list_of(v)); }

// Serialises a thread, then asks for per-token values of the result; `finish`
// makes the Python value from the serialised thread and those values.
template <class Finish>
py::Steps serialize_then_forward_steps(py::Borrow<InferenceModel> model, model_requests::Outgoing serialize,
                                       rq::PostProcessor post_processor, Finish finish) {
  // `client` refers into the model, which the coroutine owns for its whole run, so the reference
  // stays valid across both awaits.
  const ClientAndRT& client = *model->inner->client;
  auto reply = co_await model_requests::exchange<Kind::SerializedThread>(client, std::move(serialize));
  if (!reply) co_return raised(reply.error());
  auto serialized = scoring::from_reply(std::move(*reply));
  if (!serialized) co_return raised(client_error(std::move(serialized.error())));
  // The forward pass runs on the serialised tokens and image tokens, not on the thread, with the
  // given post-processor.
  rq::Forward forward{model->inner->model_tag, serialized->tokens, serialized->image_tokens, post_processor, std::nullopt};
  auto values = co_await model_requests::exchange<Kind::FloatArray>(client, std::move(forward));
  if (!values) co_return raised(values.error());
  co_return finish(*serialized, std::move(*values));
}

template <class Thread, class Finish>
PyObject* serialize_then_forward(const char* name, py::Borrow<InferenceModel> m, const Thread& t, rq::PostProcessor pp,
                                 Finish finish) {
  // The serialise request is built here, while `t` is valid; the coroutine keeps no reference to
  // the thread.
  model_requests::Outgoing serialize(serialize_request(*m, t));
  return py::run_steps(name, py::class_name<InferenceModel>(),
                       serialize_then_forward_steps(std::move(m), std::move(serialize), std::move(pp), std::move(finish)));
}

// generate_tokens: tokenize the thread, generate tokens, detokenize them.
py::Steps generate_tokens_steps(py::Borrow<InferenceModel> model, StringThreadWithMetadata thread,
                                model_requests::Outgoing tokenize) {
  // The steps are tokenize, then generate from the tokens, then detokenize the generated ids; each
  // await returns early on the first error.
  const ClientAndRT& client = *model->inner->client;
  const std::string& tag = model->inner->model_tag;
  auto turns = co_await model_requests::exchange<Kind::TokenizedTurns>(client, std::move(tokenize));
  if (!turns) co_return raised(turns.error());
  auto tokenized = paired(thread.inner, std::move(*turns));
  if (!tokenized) co_return raised(tokenized.error());
  std::vector<rq::TokenizedTurn> prompt;
  // Only the tokenized turns form the prompt; the weights stay with `tokenized` for the result.
  for (const auto& [turn, weight] : tokenized->turns) prompt.push_back(turn.tokenized);
  rq::RecipeTokenizedChatRequest generate{tag, std::move(prompt), model->params, false};
  auto created = co_await model_requests::exchange<Kind::TokenCreateResponse>(client, std::move(generate));
  if (!created) co_return raised(created.error());
  // The ids are used twice: a copy goes into the detokenize request, and the original goes into
  // the reply turn.
  std::vector<wire::u32> generated = std::move(created->data);
  rq::DetokenizeRequest detokenize{tag, generated};
  auto text = co_await model_requests::exchange<Kind::StringResponse>(client, std::move(detokenize));
  if (!text) co_return raised(text.error());
  // The result is a TokenizedThread whose earlier turns have mult 0 and whose last turn is the
  // assistant reply, with both its ids and its text.
  co_return tokenized_thread(thread.metadata,
                             continued(std::move(*tokenized), TokenizedRecipeTurn::assistant(std::move(generated), std::move(*text))));
}

}  // namespace

PyObject* generate(py::Borrow<InferenceModel> m, StringThreadWithMetadata thread, py::Omittable<bool> return_timings) {
  // The request is built before `thread` is moved into the reply callback.
  auto request = chat_request(*m, thread.inner, m->params);
  const bool with_timings = std::move(return_timings).value_or(false);
  return model_request<Kind::CreateResponse>(
      "generate", std::move(m), std::move(request),
      [thread = std::move(thread), with_timings](rs::GenerateResponse reply) -> py::Poll {
        py::Poll out = string_thread(thread.metadata, continued(thread.inner, rq::Turn::assistant(std::move(reply.completion))));
        // When timings are not asked for, or the object could not be made, the outcome passes
        // through as it is.
        if (!with_timings || !std::holds_alternative<py::Ref>(out)) return out;
        // The tuple is (thread, timings), with None when the reply carried no timings.
        py::Ref timings = reply.timings ? py::Ref::steal(new_timings_object(*reply.timings)) : py::Ref::borrow(Py_None);
        if (!timings) return py::take_raised();
        return py::value_or_raised(PyTuple_Pack(2, std::get<py::Ref>(out).get(), timings.get()));
      });
}

PyObject* generate_tokens(py::Borrow<InferenceModel> m, StringThreadWithMetadata thread) {
  model_requests::Outgoing tokenize(tokenize_request(*m, thread.inner));
  return py::run_steps("generate_tokens", py::class_name<InferenceModel>(),
                       generate_tokens_steps(std::move(m), std::move(thread), std::move(tokenize)));
}

PyObject* thread_with_tools(py::Borrow<InferenceModel> m, StringThreadWithMetadata thread, std::vector<std::string> tool_uris) {
  // The tool URIs go on a copy of the model's parameters. chat_request turns streaming on for a
  // non-empty list, and the next lines turn it off again.
  rq::GenerateParameters params = m->params;
  params.tool_uris = std::move(tool_uris);
  rq::RecipeChatRequest chat = chat_request(*m, thread.inner, std::move(params));
  chat.stream = false;
  return model_request<Kind::Turns>("thread_with_tools", std::move(m), rq::ThreadWithToolsRequest{std::move(chat)},
                                    [metadata = thread.metadata](std::vector<rq::Turn> turns) {
                                      // The reply's turns replace the thread entirely. Only the
                                      // metadata carries over; the uuid is cleared and the turns
                                      // get default weights.
                                      return string_thread(metadata, StringThread{thread::with_default_weights(std::move(turns)), std::nullopt});
                                    });
}

PyObject* tokenize_thread(py::Borrow<InferenceModel> m, StringThreadWithMetadata thread) {
  auto request = tokenize_request(*m, thread.inner);
  return model_request<Kind::TokenizedTurns>("tokenize_thread", std::move(m), std::move(request),
                                             [thread = std::move(thread)](std::vector<rq::TokenizedTurn> tokenized) -> py::Poll {
                                               // A mismatched turn count from the server becomes
                                               // the raised outcome, through paired.
                                               auto t = paired(thread.inner, std::move(tokenized));
                                               if (!t) return raised(t.error());
                                               return tokenized_thread(thread.metadata, std::move(*t));
                                             });
}

PyObject* detokenize_thread(py::Borrow<InferenceModel>, TokenizedThreadWithMetadata thread) {
  // No request is sent and the model is unused. Each turn's text and weight, and the uuid, are
  // copied. The object is made now, at the call, and py::ready wraps it as an already-finished
  // awaitable.
  StringThread out{{}, thread.inner.uuid};
  out.turns.reserve(thread.inner.turns.size());
  for (const auto& [turn, weight] : thread.inner.turns) out.turns.emplace_back(turn.text, weight);
  py::Poll value = string_thread(thread.metadata, std::move(out));
  return py::run_steps("detokenize_thread", py::class_name<InferenceModel>(), py::ready(std::move(value)));
}

namespace {

py::Poll serialized_reply(rs::SerializedThread reply) {
  // Reply conversion errors are raised as client errors.
  auto s = scoring::from_reply(std::move(reply));
  if (!s) return raised(client_error(std::move(s.error())));
  return serialized_tuple(*s);
}

}  // namespace

PyObject* serialize_thread(py::Borrow<InferenceModel> m, StringThreadWithMetadata thread) {
  auto request = serialize_request(*m, thread.inner);
  return model_request<Kind::SerializedThread>("serialize_thread", std::move(m), std::move(request), serialized_reply);
}

PyObject* serialize_tokenized_thread(py::Borrow<InferenceModel> m, TokenizedThreadWithMetadata thread) {
  auto request = serialize_request(*m, thread.inner);
  return model_request<Kind::SerializedThread>("serialize_tokenized_thread", std::move(m), std::move(request),
                                               serialized_reply);
}

PyObject* raw_logprobs(py::Borrow<InferenceModel> m, std::vector<wire::u32> tokens) {
  // The tokens are sent as given, with no image tokens.
  rq::Forward request{m->inner->model_tag, std::move(tokens), {}, rq::PostProcessor::Logprobs(), std::nullopt};
  return model_request<Kind::FloatArray>("raw_logprobs", std::move(m), std::move(request), [](std::vector<float> v) {
    return f32_list(scoring::with_leading_zero(v));
  });
}

PyObject* logprobs(py::Borrow<InferenceModel> m, StringThreadWithMetadata thread) {
  return serialize_then_forward("logprobs", std::move(m), thread.inner, rq::PostProcessor::Logprobs(),
                                [](const scoring::Serialized& s, std::vector<float> v) -> py::Poll {
                                  // A single float: the logprobs weighted by the serialised
                                  // weights; a failure of weighted_sum becomes a client error.
                                  auto sum = scoring::weighted_sum(s.weights, scoring::with_leading_zero(v));
                                  if (!sum) return raised(client_error(std::move(sum.error())));
                                  return py::value_or_raised(PyFloat_FromDouble(*sum));
                                });
}

PyObject* logprobs_per_token(py::Borrow<InferenceModel> m, TokenizedThreadWithMetadata thread) {
  return serialize_then_forward("logprobs_per_token", std::move(m), thread.inner, rq::PostProcessor::Logprobs(),
                                [](const scoring::Serialized& s, std::vector<float> v) {
                                  // Only the per-token logprobs whose serialised weight keeps them
                                  // are returned.
                                  return f32_list(scoring::keep_weighted(scoring::with_leading_zero(v), s.weights));
                                });
}

PyObject* score(py::Borrow<InferenceModel> m, TokenizedThreadWithMetadata thread) {
  return serialize_then_forward("score", std::move(m), thread.inner, rq::PostProcessor::Score(),
                                [](const scoring::Serialized& s, std::vector<float> v) {
                                  // Scores are filtered by weight like the logprobs above, but
                                  // without with_leading_zero.
                                  return f32_list(scoring::keep_weighted(v, s.weights));
                                });
}

PyObject* score_last_token(py::Borrow<InferenceModel> m, StringThreadWithMetadata thread) {
  return serialize_then_forward("score_last_token", std::move(m), thread.inner, rq::PostProcessor::Score(),
                                [](const scoring::Serialized&, std::vector<float> v) -> py::Poll {
                                  // Only the last score is returned, and an empty score list is
                                  // reported as an empty thread; the serialised thread is not
                                  // consulted.
                                  if (v.empty()) return raised(RecipeError(EmptyThreadError{}));
                                  return py::value_or_raised(PyFloat_FromDouble(v.back()));
                                });
}

}  // namespace velmora_client::ops
