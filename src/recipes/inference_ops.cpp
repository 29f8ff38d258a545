#include "recipes/inference_ops.hpp"

#include "recipes/model_requests.hpp"
#include "recipes/py/values.hpp"

namespace velmora_client::ops {


namespace {

py::Poll u32_list(const std::vector<wire::u32>& v) { return py::value_or_raised(py::list_of(std::span(v))); }
py::Poll f32_list(const std::vector<wire::f32>& v) { return py::value_or_raised(py::list_of(std::span(v))); }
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
  rq::EmbeddingRequest r{m->inner->model_tag, rq::TokensOrString(std::move(tokens)), std::nullopt};
  return model_request<Kind::FloatArray>("embed", std::move(m), std::move(r), f32_list);
}

PyObject* char_to_token_rewards(py::Borrow<InferenceModel> m, std::string text, std::vector<float> char_rewards) {
  rq::CharToTokenRewardsRequest r{m->inner->model_tag, std::move(text), std::move(char_rewards)};
  return model_request<Kind::FloatArray>("char_to_token_rewards", std::move(m), std::move(r), f32_list);
}

namespace {

// Loads weights: a stream of Progress reports ended by a Result.
struct LoadJob {
  py::Borrow<InferenceModel> model;
  std::optional<rq::Load> request;
  vintu::client::ItemReceiver<ts::Protocol> items;

  py::Poll poll(const py::Waker& waker) {
    if (request) {
      auto rx = model->inner->client->client->handle().stream_request(rq::Request(*std::exchange(request, std::nullopt)));
      if (!rx) return raised(RecipeError(ts::Error(ts::WebSocketDisconnectionError{std::move(rx.error())})));
      items = std::move(*rx);
    }
    for (;;) {
      auto item = items.poll(waker.callback());
      if (!item) return py::Pending{};
      auto step = read_stream_item(std::move(*item));
      if (!step) return raised(step.error());
      if (step->done) return py::Ref::borrow(Py_None);
    }
  }
};

// The early release: the first call on any handle of the model sends it,
// every later one (also while the first still waits) returns at once.
struct DeallocJob {
  py::Borrow<InferenceModel> model;
  std::optional<model_requests::Exchange> exchange;
  bool started = false;

  py::Poll poll(const py::Waker& waker) {
    if (!started) {
      started = true;
      InnerModel& inner = *model->inner;
      if (!inner.claim_release()) return py::Ref::borrow(Py_None);
      exchange.emplace(rq::DeallocModelRequest{inner.model_tag});
    }
    auto r = exchange->poll<Kind::Result>(*model->inner->client, waker);
    if (!r) return py::Pending{};
    if (!*r) return raised(r->error());
    auto done = ts::unit_result_to_result(std::move(**r));
    if (!done) return raised(RecipeError(std::move(done.error())));
    return py::Ref::borrow(Py_None);
  }
};

}  // namespace

PyObject* load(py::Borrow<InferenceModel> m, std::string path) {
  rq::Load r{std::move(path), m->inner->model_tag};
  return py::run_polled("load", py::class_name<InferenceModel>(), LoadJob{std::move(m), std::move(r), {}});
}

PyObject* dealloc(py::Borrow<InferenceModel> m) {
  return py::run_polled("dealloc", py::class_name<InferenceModel>(), DeallocJob{std::move(m), std::nullopt});
}

}  // namespace velmora_client::ops
