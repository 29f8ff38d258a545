/*
 * Binds the InferenceModel methods to requests on the model's server. Each one-shot method builds
 * a request tagged with the model's model_tag and passes it to model_request with the reply Kind
 * it expects and a function that turns that reply into a Python value. load and dealloc need a
 * stream or a guard, so they are py::Steps coroutines that run_steps drives under the method name
 * and the class name.
 */
#include "recipes/inference_ops.hpp"

#include "recipes/model_requests.hpp"
#include "recipes/py/values.hpp"

namespace velmora_client::ops {


namespace {

// value_or_raised turns a list that fails to build into a raised result instead of a value.
py::Poll u32_list(const std::vector<wire::u32>& v) { return py::value_or_raised(py::list_of(std::span(v))); }
py::Poll f32_list(const std::vector<wire::f32>& v) { return py::value_or_raised(py::list_of(std::span(v))); }
// release hands the new string's reference over to the poll result.
py::Poll text(const std::string& s) { return py::value_or_raised(py::str(s).release()); }

}  // namespace

PyObject* tokenize(py::Borrow<InferenceModel> m, std::string data) {
  rq::TokenizeRequest r{m->inner->model_tag, std::move(data)};
  return model_request<Kind::IntArray>("tokenize", std::move(m), std::move(r), u32_list);
}

PyObject* detokenize(py::Borrow<InferenceModel> m, std::vector<wire::u32> data) {
  rq::DetokenizeRequest r{m->inner->model_tag, std::move(data)};
  return model_request<Kind::StringResponse>("detokenize", std::move(m), std::move(r), text);
}

PyObject* raw_string_create(py::Borrow<InferenceModel> m, std::string prompt) {
  // The model's params are read when the call is made, so a later change affects only later calls.
  rq::GenerateRequest r{std::move(prompt), m->inner->model_tag, m->params, false, std::nullopt};
  return model_request<Kind::CreateResponse>("raw_string_create", std::move(m), std::move(r),
                                             [](const rs::GenerateResponse& g) { return text(g.completion); });
}

PyObject* raw_token_create(py::Borrow<InferenceModel> m, std::vector<wire::u32> prompt) {
  rq::TokenCreate r{m->inner->model_tag, std::move(prompt), m->params, std::nullopt, {}, {}, false};
  return model_request<Kind::TokenCreateResponse>("raw_token_create", std::move(m), std::move(r),
                                                  [](const rs::TokenCreateResponse& t) { return u32_list(t.data); });
}

PyObject* embed(py::Borrow<InferenceModel> m, std::vector<wire::u32> tokens) {
  // The tokens are wrapped as the token side of TokensOrString.
  rq::EmbeddingRequest r{m->inner->model_tag, rq::TokensOrString(std::move(tokens)), std::nullopt};
  return model_request<Kind::FloatArray>("embed", std::move(m), std::move(r), f32_list);
}

PyObject* char_to_token_rewards(py::Borrow<InferenceModel> m, std::string text, std::vector<float> char_rewards) {
  rq::CharToTokenRewardsRequest r{m->inner->model_tag, std::move(text), std::move(char_rewards)};
  return model_request<Kind::FloatArray>("char_to_token_rewards", std::move(m), std::move(r), f32_list);
}

namespace {

// Loads weights: a stream of Progress reports ended by a Result.
py::Steps load_steps(py::Borrow<InferenceModel> model, rq::Load request) {
  auto items = model_requests::open_stream(*model->inner->client, rq::Request(std::move(request)));
  // A stream that cannot be opened raises before any item is read.
  if (!items) co_return raised(items.error());
  // Progress items only continue the loop; an item that fails to read raises, and the first item
  // marked done ends the load with None.
  for (;;) {
    auto item = co_await model_requests::next_item(*items);
    auto step = read_stream_item(std::move(item));
    if (!step) co_return raised(step.error());
    if (step->done) co_return py::Ref::borrow(Py_None);
  }
}

// The early release: the first call on any handle of the model sends it,
// every later one (also while the first still waits) returns at once.
py::Steps dealloc_steps(py::Borrow<InferenceModel> model) {
  InnerModel& inner = *model->inner;
  // The fork check comes before claim_release, so a refused call in a child process does not use
  // up the claim.
  if (inner.client->inherited()) co_return raised(inherited_session_error());
  // A claim already taken means another call sent or is sending the release, so this one returns
  // None at once.
  if (!inner.claim_release()) co_return py::Ref::borrow(Py_None);
  rq::DeallocModelRequest request{inner.model_tag};
  auto result = co_await model_requests::exchange<Kind::Result>(*inner.client, std::move(request));
  if (!result) co_return raised(result.error());
  auto done = ts::unit_result_to_result(std::move(*result));
  // The server's error inside the unit result becomes a RecipeError before being raised.
  if (!done) co_return raised(RecipeError(std::move(done.error())));
  co_return py::Ref::borrow(Py_None);
}

}  // namespace

PyObject* load(py::Borrow<InferenceModel> m, std::string path) {
  rq::Load r{std::move(path), m->inner->model_tag};
  return py::run_steps("load", py::class_name<InferenceModel>(), load_steps(std::move(m), std::move(r)));
}

PyObject* dealloc(py::Borrow<InferenceModel> m) {
  return py::run_steps("dealloc", py::class_name<InferenceModel>(), dealloc_steps(std::move(m)));
}

}  // namespace velmora_client::ops
