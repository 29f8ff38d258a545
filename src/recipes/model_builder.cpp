/*
 * Gives Python's ModelBuilder its methods and the futures a spawn returns. Each setter copies the
 * builder, changes one field and returns a new Python object, so a builder never changes once
 * made. A spawn method builds a Spawn command from the builder and opens its reply stream at the
 * first poll. It also creates the InnerModel the spawned model's handles will share and returns a
 * SpawnInferenceFuture or SpawnTrainingFuture that owns that stream. The future's
 * `_await_progress` reads one stream item per call. Its `get` drains the stream, asks the server
 * for the model's info and returns an InferenceModel or TrainingModel handle.
 */
#include "recipes/model_builder.hpp"

#include <array>
#include <utility>

#include "external_models/providers.hpp"
#include "external_models/utils.hpp"
#include "recipes/errors.hpp"
#include "recipes/model.hpp"
#include "recipes/model_requests.hpp"
#include "recipes/py/classes.hpp"
#include "recipes/py/methods.hpp"
#include "recipes/py/values.hpp"
#include "recipes/py_to_json.hpp"
#include "url/url.hpp"
#include "wire/value.hpp"

namespace velmora_client {

namespace py = velmora::py;
namespace ts = tolvasen_shared::client;
namespace rq = tolvasen_shared::requests;
namespace rs = tolvasen_shared::responses;

using Params = shared::types::request::GenerateParameters;
using ItemReceiver = vintu::client::ItemReceiver<ts::Protocol>;

// The reply stream of a spawn, and how far it got.
struct SpawnFuture {
  ItemReceiver receiver;
  // A fraction from 0 to 1. Exactly 1.0 marks the spawn as finished, and both poll_progress and
  // get_steps test for that value.
  float progress = 0.0f;

  // One stream item turned into the progress; nothing while none is there
  // (`waker` is then called when one comes).
  std::optional<std::expected<float, RecipeError>> poll_progress(const py::Waker& waker);
};

// Fields both future types share. `inner` exists from the moment the spawn is sent, before the
// server confirms it, so dropping a future that was never finished still drops a share of the
// InnerModel.
struct SpawnFields {
  std::shared_ptr<InnerModel> inner;
  Params params;
  SpawnFuture spawn;

  SpawnFields() = default;
  SpawnFields(SpawnFields&&) = default;
  SpawnFields& operator=(SpawnFields&&) = default;
  ~SpawnFields() {
    // In a child of fork(), the parent's stream stays as it is: closing it
    // takes locks of the parent's session.
    if (inner && inner->client->inherited()) py::abandon(std::move(spawn.receiver));
  }
};
// Two empty subclasses, so each gets its own Python type, and get_steps can pick the handle class
// with is_same_v.
struct SpawnInferenceFuture : SpawnFields {};
struct SpawnTrainingFuture : SpawnFields {};

}  // namespace velmora_client

// Specialisations that tell py::wrap and friends where each type's spec is. The specs are defined
// at the end of this file.
template <>
struct velmora::py::Class<velmora_client::ModelBuilder> {
  static PyType_Spec* spec();
};
template <>
struct velmora::py::Class<velmora_client::SpawnInferenceFuture> {
  static PyType_Spec* spec();
};
template <>
struct velmora::py::Class<velmora_client::SpawnTrainingFuture> {
  static PyType_Spec* spec();
};

namespace velmora_client {

// The server refuses more concurrent inference commands per request than this;
// a speculative step runs num_draft_steps + 1 of them.
constexpr wire::u32 kMaxConcurrentInferenceCommands = 128;
// What handles start with, rather than the record's own default of 300000.
constexpr wire::u64 kDefaultMaxTtftMs = 36000000;
// Adapter slots requested when adapter_mode is exactly true; unset or false requests 0.
constexpr wire::u32 kAdaptersPerModel = 4;

NormalisedPath normalise_model_path(std::string_view path) {
  if (path.starts_with("model_registry")) return {std::string(path), std::nullopt, std::nullopt};
  auto parsed = url::Url::parse(path);
  if (!parsed) return {"model_registry://" + std::string(path), std::nullopt, std::nullopt};
  NormalisedPath out{parsed->scheme() + "://" + parsed->host().value_or(""), std::nullopt, std::nullopt};
  // Keys other than these two are ignored. When a key repeats, the last value wins.
  for (auto& [key, value] : parsed->query_pairs()) {
    if (key == "api_key") out.api_key = value;
    if (key == "endpoint") out.endpoint = value;
  }
  return out;
}

// Only the path, the key, the endpoint, the cache length and the two generation limits are set
// here. Every other optional setting stays unset until a builder method sets it.
ModelBuilder ModelBuilder::create(std::shared_ptr<ClientAndRT> client, std::string_view path, wire::u32 kv_cache_len,
                                  wire::u32 tokens_to_generate) {
  NormalisedPath p = normalise_model_path(path);
  ModelBuilder b;
  b.client = std::move(client);
  b.path = std::move(p.path);
  b.api_key = std::move(p.api_key);
  b.endpoint = std::move(p.endpoint);
  b.inf_info.kv_cache_len = kv_cache_len;
  b.inf_info.create_params.max_num_tokens = tokens_to_generate;
  b.inf_info.create_params.max_ttft_ms = kDefaultMaxTtftMs;
  return b;
}

// Training is marked only by the presence of train_max_batch_size. An API key is looked up only
// for inference and only for a path external_models recognises. or_env combines the builder's key
// with the provider's env_api_key.
rq::Spawn spawn_command(const ModelBuilder& b, const std::string& name, std::optional<wire::u32> train_max_batch_size) {
  const bool training = train_max_batch_size.has_value();
  std::optional<std::string> api_key;
  if (!training)
    if (auto provider = external_models::try_info_from_uri(b.path))
      api_key = external_models::utils::or_env(b.api_key, provider->provider->env_api_key());
  std::optional<rq::SpeculativeDecodingConfig> spec_dec;
  // Speculative decoding is sent only when both the draft path and the step count are present.
  // with_draft always sets the two together.
  if (b.draft_model_path && b.num_draft_steps)
    spec_dec = rq::SpeculativeDecodingConfig{b.draft_model_path, *b.num_draft_steps, std::nullopt, std::nullopt,
                                             std::nullopt};
  // Example: spawn_train with max_batch_size 8192 and no max_seqlen set sends 8192; inference
  // without max_seqlen sends 0.
  const wire::u32 max_seqlen = b.max_seqlen.value_or(training ? *train_max_batch_size : 0);
  // Extra params are left out of training spawns.
  rq::Spawn s = rq::Spawn::new_without_ranks(
      name, std::nullopt, b.path, 1, 1, 0, "", true, b.inf_info.kv_cache_len, max_seqlen,
      b.adapter_mode == true ? kAdaptersPerModel : 0, std::nullopt, train_max_batch_size, training,
      training ? std::nullopt : b.extra_params, api_key, std::move(spec_dec), b.endpoint);
  // spawn_lora keeps adapter_mode as an optional, while the adapter count above treats unset as
  // off.
  s.tp = b.tp;
  s.spawn_lora = b.adapter_mode;
  s.override_with_scalar_head = b.override_with_scalar_head;
  s.api_key = std::move(api_key);
  return s;
}

// ---------------------------------------------------------------------------
// to_python_dict

namespace {

py::Ref py_u64(std::uint64_t v) { return py::Ref::steal(PyLong_FromUnsignedLongLong(v)); }
py::Ref py_bool(bool v) { return py::Ref::steal(PyBool_FromLong(v)); }
py::Ref py_f32(float v) { return py::Ref::steal(PyFloat_FromDouble(v)); }
py::Ref py_none() { return py::Ref::borrow(Py_None); }
template <class T, class F>
py::Ref py_opt(const std::optional<T>& v, F f) {
  return v ? f(*v) : py_none();
}

// A dict of the pairs in order; nullptr (with the error set) when any failed.
PyObject* ordered_dict(std::initializer_list<std::pair<const char*, py::Ref>> items) {
  // Python dicts keep insertion order, so the keys come out in the order listed. Every value Ref
  // is built before this runs, so a failed value still lets the others be built. On early return,
  // d's Ref drops the partial dict.
  py::Ref d = py::Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [key, value] : items)
    if (!value || PyDict_SetItemString(d.get(), key, value.get()) < 0) return nullptr;
  return d.release();
}

py::Ref py_str_list(const std::vector<std::string>& v) {
  return py::Ref::steal(py::list_of(v.size(), [&](std::size_t i) { return py::str(v[i]).release(); }));
}

}  // namespace

// Only the fields listed here are exported. For example, max_seqlen, endpoint, extra_params and
// the draft settings are not in the dict.
PyObject* to_python_dict(const ModelBuilder& b) {
  const Params& p = b.inf_info.create_params;
  py::Ref create_params = py::Ref::steal(ordered_dict({
      {"stop_sequences", py_str_list(p.stop_sequences)},
      {"max_num_tokens", py_opt(p.max_num_tokens, py_u64)},
      {"min_num_tokens", py_u64(p.min_num_tokens)},
      {"temperature", py_f32(p.temperature)},
      {"top_p", py_f32(p.top_p)},
      {"serialized_python", py::str(p.serialized_python)},
      {"max_ttft_ms", py_u64(p.max_ttft_ms)},
  }));
  // When create_params failed, inf_info is an empty Ref. The outer ordered_dict then returns
  // nullptr with the first error still set.
  py::Ref inf_info = create_params ? py::Ref::steal(ordered_dict({
                                         {"kv_cache_len", py_u64(b.inf_info.kv_cache_len)},
                                         {"create_params", create_params},
                                     }))
                                   : py::Ref();
  return ordered_dict({
      {"tp", py_opt(b.tp, py_u64)},
      {"path", py::str(b.path)},
      {"adapter_mode", py_opt(b.adapter_mode, py_bool)},
      {"inf_info", inf_info},
      {"override_with_scalar_head", py_bool(b.override_with_scalar_head)},
      {"api_key", py_opt(b.api_key, [](const std::string& s) { return py::str(s); })},
  });
}

PyObject* new_builder_object(ModelBuilder b) { return py::wrap(std::move(b)); }

// ---------------------------------------------------------------------------
// Builder methods

namespace {

// Copy, change, wrap: the Python builder the method was called on keeps its value, which is why
// the builder methods only need Access::Shared.
template <class Change>
PyObject* changed(const ModelBuilder& b, Change change) {
  ModelBuilder copy = b;
  change(copy);
  return new_builder_object(std::move(copy));
}

PyObject* builder_tp(const ModelBuilder& b, wire::u32 tp) {
  return changed(b, [&](ModelBuilder& c) { c.tp = tp; });
}
PyObject* builder_max_seqlen(const ModelBuilder& b, wire::u32 v) {
  return changed(b, [&](ModelBuilder& c) { c.max_seqlen = v; });
}
PyObject* builder_tools(const ModelBuilder& b, std::vector<std::string> tools) {
  return changed(b, [&](ModelBuilder& c) { c.inf_info.create_params.tool_uris = std::move(tools); });
}
PyObject* builder_api_key(const ModelBuilder& b, std::string key) {
  return changed(b, [&](ModelBuilder& c) { c.api_key = std::move(key); });
}
PyObject* builder_into_scoring_model(const ModelBuilder& b) {
  return changed(b, [](ModelBuilder& c) { c.override_with_scalar_head = true; });
}
// An omitted use_adapter counts as true.
PyObject* builder_with_adapter(const ModelBuilder& b, py::Omittable<bool> use_adapter) {
  return changed(b, [&](ModelBuilder& c) { c.adapter_mode = std::move(use_adapter).value_or(true); });
}

// Accepted range is 1 to 127. For example, 128 is rejected because one request would need 129
// sequences against a limit of 128.
PyObject* builder_with_draft(const ModelBuilder& b, std::string draft_model_path, wire::u32 num_draft_steps) {
  if (num_draft_steps == 0) return raise_text(fmt::format("num_draft_steps must be at least 1 (got {})", num_draft_steps));
  if (num_draft_steps >= kMaxConcurrentInferenceCommands) {
    const wire::u32 n = num_draft_steps, limit = kMaxConcurrentInferenceCommands;
    return raise_text(fmt::format(
        "num_draft_steps ({}) must be less than MAX_CONCURRENT_INFERENCE_COMMANDS ({}). Each speculative decoding "
        "request creates (num_draft_steps + 1) sequences during verification. With num_draft_steps={}, a single "
        "request would require {} sequences, exceeding the limit of {}.",
        n, limit, n, std::uint64_t{n} + 1, limit));
  }
  return changed(b, [&](ModelBuilder& c) {
    c.draft_model_path = std::move(draft_model_path);
    c.num_draft_steps = num_draft_steps;
  });
}

// No keyword arguments returns an unchanged copy. Otherwise the kwargs replace any earlier
// extra_params as a whole; they are not merged.
PyObject* builder_extra_params(const ModelBuilder& b, py::Kwargs kwargs) {
  if (!kwargs.dict) return new_builder_object(b);
  auto json = py_to_json(kwargs.dict.get());
  if (!json) return raise(json.error());
  wire::Object& object = json->as_object();
  std::optional<std::string> endpoint;
  // external_model_endpoint is always removed from the JSON. Only a string value becomes the
  // builder's endpoint; any other type is dropped.
  if (auto it = object.find("external_model_endpoint"); it != object.end()) {
    if (it->second.is_string()) endpoint = it->second.as_string();
    object.erase(it);
  }
  return changed(b, [&](ModelBuilder& c) {
    if (endpoint) c.endpoint = std::move(endpoint);
    c.extra_params = wire::to_text(*json);
  });
}

PyObject* builder_to_python_dict(const ModelBuilder& b) { return to_python_dict(b); }

// ---------------------------------------------------------------------------
// Spawning

// Hands the command to the session at the first poll and makes the future,
// without waiting for the server.
template <class Future>
py::Steps spawn_steps(py::Borrow<ModelBuilder> builder, std::string name, std::optional<wire::u32> max_batch_size) {
  // The spawn name also becomes the InnerModel's model_tag, which later requests, such as
  // GetModelInfo in get_steps, use to name the model. If the stream fails to open, no InnerModel
  // is created.
  const ModelBuilder& b = *builder;
  auto receiver = model_requests::open_stream(*b.client, rq::Request(spawn_command(b, name, max_batch_size)));
  if (!receiver) co_return raised(receiver.error());
  Future future;
  // The InnerModel takes its own copy of the builder. From here on, the last share going releases
  // the model on the server, even if get is never called.
  future.inner = std::make_shared<InnerModel>(name, b.client, b);
  future.params = b.inf_info.create_params;
  future.spawn.receiver = std::move(*receiver);
  co_return py::value_or_raised(py::wrap(std::move(future)));
}

PyObject* spawn_inference(py::Borrow<ModelBuilder> b, std::string name) {
  return py::run_steps("spawn_inference_with_progress", py::class_name<ModelBuilder>(),
                       spawn_steps<SpawnInferenceFuture>(std::move(b), std::move(name), std::nullopt));
}

PyObject* spawn_train(py::Borrow<ModelBuilder> b, std::string name, wire::u32 max_batch_size) {
  return py::run_steps("spawn_train_with_progress", py::class_name<ModelBuilder>(),
                       spawn_steps<SpawnTrainingFuture>(std::move(b), std::move(name), max_batch_size));
}

}  // namespace

std::optional<std::expected<float, RecipeError>> SpawnFuture::poll_progress(const py::Waker& waker) {
  // Once finished, the stream is not polled again, so later calls give 1.0 at once.
  if (progress == 1.0f) return 1.0f;
  auto item = receiver.poll(waker.callback());
  if (!item) return std::nullopt;
  // A failure leaves the progress as it was.
  auto step = read_stream_item(std::move(*item));
  if (!step) return std::unexpected(std::move(step.error()));
  if (step->done) {
    progress = 1.0f;
  } else {
    // A total of 0 says nothing about how far the spawn got.
    const auto& p = step->progress;
    // Example: current 3 of total 4 gives 0.75.
    progress = p.total == 0 ? 0.0f : static_cast<float>(p.current) / static_cast<float>(p.total);
  }
  return progress;
}

namespace {

// The progress of a spawn, taken off the future's stream only when the
// coroutine goes on with it.
struct ProgressOf {
  // Points into the future held by the coroutine's Borrow, so it stays valid while the coroutine
  // runs.
  SpawnFuture* spawn;
  auto operator()(const py::Waker& waker) { return spawn->poll_progress(waker); }
};

py::Until<ProgressOf> progress(SpawnFuture& spawn) { return py::Until<ProgressOf>(ProgressOf{&spawn}); }

// Each call reports the next progress value the stream delivers. That value is not necessarily the
// final one.
template <class Future>
py::Steps await_progress_steps(py::Borrow<Future> future) {
  if (future->inner->client->inherited()) co_return raised(inherited_session_error());
  auto r = co_await progress(future->spawn);
  if (!r) co_return raised(r.error());
  co_return py::value_or_raised(PyFloat_FromDouble(*r));
}

// Loops until progress reaches 1.0, then asks the server whether the model has a scalar head.
// Calling get again skips the loop and returns a further handle sharing the same InnerModel.
template <class Future>
py::Steps get_steps(py::Borrow<Future> future) {
  Future& f = *future;
  if (f.inner->client->inherited()) co_return raised(inherited_session_error());
  while (f.spawn.progress != 1.0f) {
    auto r = co_await progress(f.spawn);
    if (!r) co_return raised(r.error());
  }
  rq::GetModelInfoRequest request{f.inner->model_tag};
  auto model_info = co_await model_requests::exchange<rs::Response::ModelInfoResponse>(*f.inner->client, std::move(request));
  if (!model_info) co_return raised(model_info.error());
  // is_scalar comes from the server's reply, not from the builder's override_with_scalar_head.
  InferenceModel handle{f.inner, f.params, model_info->scalar_head};
  PyObject* obj;
  // A training handle's optimiser step counter starts at 1.
  if constexpr (std::is_same_v<Future, SpawnTrainingFuture>)
    obj = new_training_model(TrainingModel{std::move(handle), std::make_shared<std::atomic<std::uint64_t>>(1)});
  else
    obj = new_inference_model(std::move(handle));
  co_return py::value_or_raised(obj);
}

template <class Future>
PyObject* await_progress(py::Borrow<Future> f) {
  return py::run_steps("_await_progress", py::class_name<Future>(), await_progress_steps(std::move(f)));
}

template <class Future>
PyObject* get(py::Borrow<Future> f) {
  return py::run_steps("get", py::class_name<Future>(), get_steps(std::move(f)));
}

using py::Access;

const char* const kWithAdapterDoc =
    "Configure adapter/LoRA mode for model spawning.\n"
    "\n"
    "# Arguments\n"
    "* `use_adapter` - Optional boolean to control adapter mode:\n"
    "  - `true` (default): Enable adapter mode. For FW models, creates a new adapter.\n"
    "    For LoRA models, uses the existing adapter (no-op).\n"
    "  - `false`: Disable adapter mode. For FW models, trains the full weights directly.\n"
    "    For LoRA models, this is an error (cannot fall back to FW from a LoRA).\n"
    "\n"
    "If `with_adapter()` is not called at all:\n"
    "- FW models default to training full weights (equivalent to `with_adapter(false)`)\n"
    "- LoRA models default to using the adapter (equivalent to `with_adapter(true)`)";

// Builder methods only read the builder, so Shared access suffices. The future methods below
// change the stream and progress, so they take Exclusive access.
PyMethodDef builder_methods[] = {
    py::method<&spawn_train, Access::Shared>("spawn_train_with_progress", {{"name"}, {"max_batch_size"}}),
    py::method<&spawn_inference, Access::Shared>("spawn_inference_with_progress", {{"name"}}),
    py::method<&builder_tp, Access::Shared>("tp", {{"tp"}}),
    py::method<&builder_max_seqlen, Access::Shared>("max_seqlen", {{"max_seqlen"}}),
    py::method<&builder_tools, Access::Shared>("tools", {{"tools"}}),
    py::method<&builder_api_key, Access::Shared>("api_key", {{"api_key"}}),
    py::method<&builder_into_scoring_model, Access::Shared>("into_scoring_model"),
    py::method<&builder_with_adapter, Access::Shared>("with_adapter", {{"use_adapter", "True"}}, kWithAdapterDoc),
    py::method<&builder_with_draft, Access::Shared>("with_draft", {{"draft_model_path"}, {"num_draft_steps"}}),
    py::method<&builder_extra_params, Access::Shared>("extra_params", {{"**extra_params"}}),
    py::method<&builder_to_python_dict, Access::Shared>("to_python_dict"),
    py::end_of_methods,
};

PyType_Slot builder_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<ModelBuilder>)},
    {Py_tp_methods, builder_methods},
    {0, nullptr},
};
// Python code cannot call the type directly; builders come from ModelBuilder::create or from the
// methods above.
PyType_Spec builder_spec = {"builtins.ModelBuilder", sizeof(py::Instance<ModelBuilder>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, builder_slots};

// One method table per future type, so each method runs against its own class's instance layout.
template <class Future>
PyMethodDef future_methods[] = {
    py::method<&await_progress<Future>, Access::Exclusive>("_await_progress"),
    py::method<&get<Future>, Access::Exclusive>("get"),
    py::end_of_methods,
};

template <class Future>
PyType_Slot future_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Future>)},
    {Py_tp_methods, future_methods<Future>},
    {0, nullptr},
};

PyType_Spec inference_future_spec = {"builtins.SpawnInferenceFuture", sizeof(py::Instance<SpawnInferenceFuture>), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                     future_slots<SpawnInferenceFuture>};
PyType_Spec training_future_spec = {"builtins.SpawnTrainingFuture", sizeof(py::Instance<SpawnTrainingFuture>), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                    future_slots<SpawnTrainingFuture>};

}  // namespace

// Only ModelBuilder is added to the module; the two future types are reached only as results of
// the spawn methods.
bool register_model_builder(PyObject* module) {
  return PyModule_AddObjectRef(module, "ModelBuilder", reinterpret_cast<PyObject*>(py::type_object<ModelBuilder>())) == 0;
}

}  // namespace velmora_client

// Hands the file-local specs to the py::Class specialisations declared near the top.
PyType_Spec* velmora::py::Class<velmora_client::ModelBuilder>::spec() { return &velmora_client::builder_spec; }
PyType_Spec* velmora::py::Class<velmora_client::SpawnInferenceFuture>::spec() {
  return &velmora_client::inference_future_spec;
}
PyType_Spec* velmora::py::Class<velmora_client::SpawnTrainingFuture>::spec() {
  return &velmora_client::training_future_spec;
}
