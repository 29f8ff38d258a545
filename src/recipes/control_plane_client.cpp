#include "recipes/control_plane_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <random>

#include "recipes/errors.hpp"
#include "recipes/py/args.hpp"
#include "recipes/py/classes.hpp"
#include "recipes/py/interpreter_lock.hpp"
#include "recipes/py/methods.hpp"
#include "recipes/py/task.hpp"
#include "recipes/setup.hpp"
#include "wire/debug.hpp"

template <>
struct velmora::py::Class<velmora_client::ControlPlaneClient> {
  static PyType_Spec* spec();
};
template <>
struct velmora::py::Class<velmora_client::ModelConfigResponse> {
  static PyType_Spec* spec();
};
template <>
struct velmora::py::Class<velmora_client::DatasetConfigResponse> {
  static PyType_Spec* spec();
};

namespace velmora_client {

namespace py = velmora::py;
namespace qc = quenlith_client;
namespace asio = boost::asio;

// A Python object made on a runtime thread. It may be dropped there too,
// when nobody awaits it any more: it then takes the interpreter lock to let
// go, unless the interpreter is on its way out.
class PyValue {
 public:
  PyValue() : obj_(nullptr) {}
  explicit PyValue(PyObject* o) : obj_(o) {}
  PyValue(PyValue&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  PyValue& operator=(PyValue&&) = delete;
  ~PyValue() {
    if (!obj_) return;
    if (PyGILState_Check()) {
      Py_DECREF(obj_);
      return;
    }
    if (py::interpreter_finalizing()) return;
    py::RuntimeLock lock;
    if (lock) Py_DECREF(obj_);
  }
  PyObject* release() { return std::exchange(obj_, nullptr); }

 private:
  PyObject* obj_;
};


namespace {

// pthread names hold at most 15 bytes: a longer one is refused and the
// threads would stay unnamed.
constexpr const char* kThreadName = "controle-plane-";
constexpr int kThreads = 2;

template <class T>
using Outcome = std::expected<T, RecipeError>;

RecipeError http_error(std::string text) { return RecipeError(HttpError{std::move(text)}); }

std::string uuid_text(const wire::Uuid& u) {
  std::string s;
  wire::debug_append_uuid(s, u);
  return s;
}

wire::Uuid random_uuid_v4() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  wire::Uuid u;
  for (std::size_t i = 0; i < 16; i += 8) {
    const std::uint64_t x = rng();
    for (std::size_t k = 0; k < 8; ++k) u.bytes[i + k] = static_cast<wire::u8>(x >> (8 * k));
  }
  u.bytes[6] = static_cast<wire::u8>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<wire::u8>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

// Runs a synchronous method's work on the blocking runtime and waits for it
// with the interpreter lock released.
template <class T>
Outcome<T> block_on(const ControlPlaneInner& inner, asio::awaitable<Outcome<T>> work) {
  auto done = asio::co_spawn(inner.blocking_runtime->executor(), std::move(work), asio::use_future);
  py::AllowThreads unlocked;
  return done.get();
}

// A task's work: it runs to its end even when the awaiting coroutine is gone.
// It runs as a coroutine of its own, which no cancellation reaches: this
// frame's cancellation would otherwise throw from the next operation of
// every nested frame.
template <class T>
asio::awaitable<Outcome<T>> uncancellable(asio::awaitable<Outcome<T>> work) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(ex, std::move(work),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// ---------------------------------------------------------------------------
// Construction

Outcome<ControlPlaneClient> create(std::string api_endpoint, std::string api_token, std::string project) {
  init_once();
  auto endpoint = url::Url::parse(api_endpoint);
  if (!endpoint) return std::unexpected(RecipeError(UrlParseError{endpoint.error()}));
  auto base = url::Url::parse("/api/", &*endpoint);
  if (!base) return std::unexpected(http_error("Failed to build API URL: " + std::string(url::message(base.error()))));
  auto task_runtime = Runtime::start(kThreads, kThreadName);
  auto client = qc::QuenlithClient::create(std::move(*base), std::move(api_token), task_runtime->executor(), task_runtime);
  if (!client) return std::unexpected(http_error(std::move(client.error())));
  auto inner = std::make_shared<ControlPlaneInner>(ControlPlaneInner{
      std::move(task_runtime), Runtime::start(kThreads, kThreadName), std::move(*client), std::move(project),
      std::move(*endpoint)});
  return ControlPlaneClient{std::move(inner)};
}

const py::Signature& constructor_signature() {
  static const py::Signature sig{"ControlPlaneClient", {"api_endpoint", "api_token", "project"}, 3, false};
  return sig;
}

PyObject* control_plane_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  // The binder takes the vectorcall form: positional values, then keyword values.
  std::vector<PyObject*> values;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < nargs; ++i) values.push_back(PyTuple_GET_ITEM(args, i));
  py::Ref kwnames;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = py::Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return nullptr;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(key));
      values.push_back(value);
    }
  }
  const py::Signature& sig = constructor_signature();
  PyObject* slots[3] = {};
  if (!py::bind(sig, values.data(), nargs, kwnames.get(), std::span<PyObject*>(slots, 3))) return nullptr;
  std::string endpoint, token, project;
  if (!py::FromPython<std::string>::convert(slots[0], sig.names[0], endpoint) ||
      !py::FromPython<std::string>::convert(slots[1], sig.names[1], token) ||
      !py::FromPython<std::string>::convert(slots[2], sig.names[2], project))
    return nullptr;
  auto made = create(std::move(endpoint), std::move(token), std::move(project));
  if (!made) return raise(made.error());
  return py::wrap(std::move(*made));
}

std::string control_plane_repr(const ControlPlaneClient& c) {
  return "ControlPlaneClient(api_endpoint=" + c.inner->api_endpoint.href() + ", project=" + c.inner->project + ")";
}

// ---------------------------------------------------------------------------
// Model configuration

asio::awaitable<Outcome<ModelConfigResponse>> model_config_work(qc::QuenlithClient client, std::string key) {
  const qc::get_model_config::Variables variables{key};
  auto data = co_await client.execute_query<qc::get_model_config::Operation>(variables);
  if (!data) co_return std::unexpected(http_error("Failed to get model config: " + qc::to_string(data.error())));
  if (!data->model) co_return std::unexpected(http_error("Model '" + key + "' not found"));
  const auto& m = *data->model;
  ModelConfigResponse r{uuid_text(m.id), m.key, m.velmora_url, {}, {}, {}, {}};
  if (m.compute_config) {
    // The low 32 bits, as the control plane's 64-bit values are taken.
    r.tp = static_cast<std::uint32_t>(m.compute_config->tp);
    r.kv_cache_len = static_cast<std::uint32_t>(m.compute_config->kv_cache_len);
    r.max_seq_len = static_cast<std::uint32_t>(m.compute_config->max_seq_len);
  }
  if (m.external_provider_data) r.extra_params = m.external_provider_data->extra_params;
  co_return r;
}

template <class T>
py::Poll wrap_result(T value) {
  PyObject* obj = py::wrap(std::move(value));
  if (!obj) return py::take_raised();
  return py::Ref::steal(obj);
}

struct GetModelConfig {
  py::Borrow<ControlPlaneClient> self;
  std::string key;

  py::Launch<ModelConfigResponse, RecipeError> start() {
    const auto& in = *self->inner;
    return {in.task_runtime->executor(), uncancellable(model_config_work(in.client, key))};
  }
  py::Poll finish(ModelConfigResponse r) { return wrap_result(std::move(r)); }
};

PyObject* get_model_config(py::Borrow<ControlPlaneClient> self, std::string model_key) {
  return py::run_task("get_model_config", "ControlPlaneClient", GetModelConfig{std::move(self), std::move(model_key)});
}

// ---------------------------------------------------------------------------
// Datasets

struct DatasetQuery {
  std::string key;
  std::string project;
  url::Url endpoint;
};

// The dataset record and its composed download URL; `wording` is the noun
// before the project in the messages ("use case" or "project").
asio::awaitable<Outcome<std::pair<qc::get_dataset::Dataset, url::Url>>> dataset_work(qc::QuenlithClient client,
                                                                                      DatasetQuery q,
                                                                                      std::string wording) {
  const std::string endpoint = endpoint_text(q.endpoint);
  const qc::get_dataset::Variables variables{q.key, q.project};
  auto data = co_await client.execute_query<qc::get_dataset::Operation>(variables);
  if (!data)
    co_return std::unexpected(http_error("Failed to get dataset '" + q.key + "' for " + wording + " '" + q.project +
                                         "' from " + endpoint + ": " + qc::to_string(data.error())));
  if (!data->dataset)
    co_return std::unexpected(
        http_error("Dataset '" + q.key + "' not found for " + wording + " '" + q.project + "'"));
  auto composed = compose_dataset_url(q.endpoint, data->dataset->download_url);
  if (!composed)
    co_return std::unexpected(http_error("Failed to parse download URL: " + std::string(url::message(composed.error()))));
  co_return std::pair{std::move(*data->dataset), std::move(*composed)};
}

DatasetConfigResponse dataset_response(const qc::get_dataset::Dataset& d, std::string file_path) {
  return {uuid_text(d.id), d.key.value_or(""), d.name, std::move(file_path), qc::debug_string(d.kind)};
}

asio::awaitable<Outcome<DatasetConfigResponse>> dataset_config_work(qc::QuenlithClient client, DatasetQuery q) {
  auto found = co_await dataset_work(std::move(client), std::move(q), "use case");
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return dataset_response(found->first, found->second.href());
}

struct GetDatasetConfig {
  py::Borrow<ControlPlaneClient> self;
  std::string key;

  py::Launch<DatasetConfigResponse, RecipeError> start() {
    const auto& in = *self->inner;
    DatasetQuery query{key, in.project, in.api_endpoint};
    return {in.task_runtime->executor(), uncancellable(dataset_config_work(in.client, std::move(query)))};
  }
  py::Poll finish(DatasetConfigResponse r) { return wrap_result(std::move(r)); }
};

PyObject* get_dataset_config(py::Borrow<ControlPlaneClient> self, std::string dataset_key) {
  return py::run_task("get_dataset_config", "ControlPlaneClient",
                      GetDatasetConfig{std::move(self), std::move(dataset_key)});
}

// ---------------------------------------------------------------------------
// Graders

struct ChatMessage {
  std::string role;
  std::string content;
};
struct JudgeExample {
  wire::Uuid id;
  std::vector<ChatMessage> input;
  std::optional<std::string> reasoning;
  std::string output;
  bool pass = false;
};
struct JudgeGrader {
  std::string model_uri, model_key, criteria;
  std::vector<JudgeExample> examples;
  std::string system_template, user_template;
};
struct PrebuiltGrader {
  std::string prebuilt_config_key, model_uri, model_key;
};
struct RemoteGrader {
  std::string url, version, description;
};
using GraderVelmoraConfig = std::variant<JudgeGrader, PrebuiltGrader, RemoteGrader>;

struct QuenlithGrader {
  wire::Uuid grader_id;
  std::string key;
  std::string name;
  GraderVelmoraConfig config;
};

std::expected<GraderVelmoraConfig, std::string> convert_grader_config(const qc::get_grader::GraderConfig& c) {
  namespace gg = qc::get_grader;
  if (const auto* j = std::get_if<gg::JudgeConfig>(&c)) {
    JudgeGrader out{j->model.velmora_url, j->model.key, j->criteria, {}, j->system_template, j->user_template};
    for (const auto& e : j->examples) {
      JudgeExample x{random_uuid_v4(), {}, e.reasoning, e.output, e.pass};
      for (const auto& m : e.input) x.input.push_back({m.role, m.content});
      out.examples.push_back(std::move(x));
    }
    return out;
  }
  if (const auto* p = std::get_if<gg::PrebuiltConfig>(&c)) {
    const auto& key = p->criteria.key;
    std::string name;
    if (key.is("FAITHFULNESS"))
      name = "Faithfulness";
    else if (key.is("ANSWER_RELEVANCY"))
      name = "AnswerRelevancy";
    else if (key.is("CONTEXT_RELEVANCY"))
      name = "ContextRelevancy";
    else
      return std::unexpected("Unknown prebuilt criteria key: " + key.other);
    return PrebuiltGrader{std::move(name), p->model.velmora_url, p->model.key};
  }
  if (const auto* r = std::get_if<gg::RemoteConfig>(&c)) return RemoteGrader{r->url, r->version, r->description};
  return std::unexpected(std::string("Custom graders not supported via control plane"));
}

// A dict built key by key in the order given; nullptr with the Python error set.
class Dict {
 public:
  Dict() : d_(py::Ref::steal(PyDict_New())) { ok_ = static_cast<bool>(d_); }
  Dict& set(const char* key, py::Ref value) {
    if (ok_) ok_ = value && PyDict_SetItemString(d_.get(), key, value.get()) == 0;
    return *this;
  }
  Dict& set(const char* key, const std::string& s) { return set(key, py::str(s)); }
  py::Ref done() { return ok_ ? std::move(d_) : py::Ref(); }

 private:
  py::Ref d_;
  bool ok_;
};

py::Ref optional_str(const std::optional<std::string>& s) { return s ? py::str(*s) : py::Ref::borrow(Py_None); }

py::Ref to_python(const GraderVelmoraConfig& config) {
  if (const auto* j = std::get_if<JudgeGrader>(&config)) {
    py::Ref examples = py::Ref::steal(PyList_New(0));
    if (!examples) return {};
    for (const auto& e : j->examples) {
      py::Ref input = py::Ref::steal(PyList_New(0));
      if (!input) return {};
      for (const auto& m : e.input) {
        py::Ref msg = Dict()
                          .set("role", m.role)
                          .set("content", m.content)
                          .set("metadata", py::Ref::borrow(Py_None))
                          .done();
        if (!msg || PyList_Append(input.get(), msg.get()) < 0) return {};
      }
      py::Ref example = Dict()
                            .set("id", uuid_text(e.id))
                            .set("input", std::move(input))
                            .set("reasoning", optional_str(e.reasoning))
                            .set("output", e.output)
                            .set("pass", py::Ref::borrow(e.pass ? Py_True : Py_False))
                            .done();
      if (!example || PyList_Append(examples.get(), example.get()) < 0) return {};
    }
    return Dict()
        .set("type", std::string("Judge"))
        .set("model_uri", j->model_uri)
        .set("model_key", j->model_key)
        .set("criteria", j->criteria)
        .set("examples", std::move(examples))
        .set("system_template", j->system_template)
        .set("user_template", j->user_template)
        .done();
  }
  if (const auto* p = std::get_if<PrebuiltGrader>(&config))
    return Dict()
        .set("type", std::string("Prebuilt"))
        .set("prebuilt_config_key", p->prebuilt_config_key)
        .set("model_uri", p->model_uri)
        .set("model_key", p->model_key)
        .done();
  const auto& r = std::get<RemoteGrader>(config);
  return Dict()
      .set("type", std::string("Remote"))
      .set("url", r.url)
      .set("version", r.version)
      .set("description", r.description)
      .done();
}

py::Ref to_python(const QuenlithGrader& g) {
  return Dict()
      .set("grader_id", uuid_text(g.grader_id))
      .set("key", g.key)
      .set("metric_id", uuid_text(wire::Uuid{}))
      .set("name", g.name)
      .set("config", to_python(g.config))
      .done();
}

// Builds the dict and hands it to QuenlithGrader.model_validate, on this
// runtime thread with the interpreter lock held.
Outcome<PyValue> validate_grader(const QuenlithGrader& grader) {
  if (py::interpreter_finalizing())
    return std::unexpected(http_error("Join error: the interpreter is shutting down"));
  py::RuntimeLock lock;
  if (!lock) return std::unexpected(http_error("Join error: the interpreter is shutting down"));
  auto failed = [] { return std::unexpected(RecipeError(capture_python_error())); };
  py::Ref dict = to_python(grader);
  if (!dict) return failed();
  py::Ref module = py::Ref::steal(PyImport_ImportModule("velmora_client.runtime.data"));
  if (!module) return failed();
  py::Ref cls = py::Ref::steal(PyObject_GetAttrString(module.get(), "QuenlithGrader"));
  if (!cls) return failed();
  py::Ref result = py::Ref::steal(PyObject_CallMethod(cls.get(), "model_validate", "O", dict.get()));
  if (!result) return failed();
  return PyValue(result.release());
}

asio::awaitable<Outcome<PyValue>> grader_work(qc::QuenlithClient client, std::string key, std::string project) {
  const qc::get_grader::Variables variables{key, project};
  auto data = co_await client.execute_query<qc::get_grader::Operation>(variables);
  if (!data) co_return std::unexpected(http_error("Failed to get grader: " + qc::to_string(data.error())));
  const auto& g = data->grader;
  auto config = convert_grader_config(g.grader_config);
  if (!config) co_return std::unexpected(http_error("Failed to convert grader config: " + config.error()));
  co_return validate_grader(QuenlithGrader{g.id, key, g.name, std::move(*config)});
}

struct GetGraderConfig {
  py::Borrow<ControlPlaneClient> self;
  std::string key;

  py::Launch<PyValue, RecipeError> start() {
    const auto& in = *self->inner;
    return {in.task_runtime->executor(), uncancellable(grader_work(in.client, key, in.project))};
  }
  py::Poll finish(PyValue v) { return py::Ref::steal(v.release()); }
};

PyObject* get_grader_config(py::Borrow<ControlPlaneClient> self, std::string grader_key) {
  return py::run_task("get_grader_config", "ControlPlaneClient",
                      GetGraderConfig{std::move(self), std::move(grader_key)});
}

// ---------------------------------------------------------------------------
// Files

asio::awaitable<Outcome<void>> download_work(qc::QuenlithClient client, std::string url, std::string dest) {
  auto done = co_await client.download_file_to_path(std::move(url), std::move(dest));
  if (!done) co_return std::unexpected(http_error("Failed to download file: " + qc::to_string(done.error())));
  co_return Outcome<void>{};
}

Outcome<void> download_file(const ControlPlaneClient& c, std::string url, std::string dest_path) {
  return block_on(*c.inner, download_work(c.inner->client, std::move(url), std::move(dest_path)));
}

asio::awaitable<Outcome<std::string>> recipe_url_work(qc::QuenlithClient client, std::string project,
                                                      std::string key) {
  auto recipe = co_await client.get_recipe(std::move(project), key);
  if (!recipe) co_return std::unexpected(http_error("Failed to get recipe '" + key + "': " + qc::to_string(recipe.error())));
  if (!*recipe) co_return std::unexpected(http_error("Recipe '" + key + "' not found"));
  if (!(*recipe)->download_url)
    co_return std::unexpected(http_error("Recipe '" + key + "' does not have a download URL"));
  co_return std::move(*(*recipe)->download_url);
}

Outcome<std::string> get_recipe_download_url(const ControlPlaneClient& c, std::string recipe_key) {
  return block_on(*c.inner, recipe_url_work(c.inner->client, c.inner->project, std::move(recipe_key)));
}

// ---------------------------------------------------------------------------
// Result classes

PyObject* optional_int(const std::optional<std::uint32_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*v);
}

std::string model_id(const ModelConfigResponse& r) { return r.model_id; }
std::string model_key(const ModelConfigResponse& r) { return r.model_key; }
std::string velmora_url(const ModelConfigResponse& r) { return r.velmora_url; }
PyObject* tp(const ModelConfigResponse& r) { return optional_int(r.tp); }
PyObject* kv_cache_len(const ModelConfigResponse& r) { return optional_int(r.kv_cache_len); }
PyObject* max_seq_len(const ModelConfigResponse& r) { return optional_int(r.max_seq_len); }
std::optional<std::string> extra_params(const ModelConfigResponse& r) { return r.extra_params; }

std::string dataset_id(const DatasetConfigResponse& r) { return r.dataset_id; }
std::string dataset_key(const DatasetConfigResponse& r) { return r.dataset_key; }
std::string dataset_name(const DatasetConfigResponse& r) { return r.name; }
std::string file_path(const DatasetConfigResponse& r) { return r.file_path; }
std::string dataset_kind(const DatasetConfigResponse& r) { return r.kind; }

PyGetSetDef model_config_getters[] = {
    py::getter<&model_id>("model_id", nullptr),
    py::getter<&model_key>("model_key", nullptr),
    py::getter<&velmora_url>("velmora_url", nullptr),
    py::getter<&tp>("tp", nullptr),
    py::getter<&kv_cache_len>("kv_cache_len", nullptr),
    py::getter<&max_seq_len>("max_seq_len", nullptr),
    py::getter<&extra_params>("extra_params", nullptr),
    py::end_of_getters,
};

PyGetSetDef dataset_config_getters[] = {
    py::getter<&dataset_id>("dataset_id", nullptr),
    py::getter<&dataset_key>("dataset_key", nullptr),
    py::getter<&dataset_name>("name", nullptr),
    py::getter<&file_path>("file_path", nullptr),
    py::getter<&dataset_kind>("kind", nullptr),
    py::end_of_getters,
};

PyType_Slot model_config_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<ModelConfigResponse>)},
    {Py_tp_getset, model_config_getters},
    {0, nullptr},
};
PyType_Slot dataset_config_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<DatasetConfigResponse>)},
    {Py_tp_getset, dataset_config_getters},
    {0, nullptr},
};

PyType_Spec model_config_spec = {"builtins.ModelConfigResponse", sizeof(py::Instance<ModelConfigResponse>), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, model_config_slots};
PyType_Spec dataset_config_spec = {"builtins.DatasetConfigResponse", sizeof(py::Instance<DatasetConfigResponse>), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, dataset_config_slots};

// ---------------------------------------------------------------------------
// ControlPlaneClient

using py::Access;

PyMethodDef control_plane_methods[] = {
    py::method<&get_grader_config, Access::Shared>("get_grader_config", {{"grader_key"}},
                                                   "Returns a `QuenlithGrader` Pydantic model instance directly."),
    py::method<&get_dataset_config, Access::Shared>("get_dataset_config", {{"dataset_key"}}),
    py::method<&get_model_config, Access::Shared>("get_model_config", {{"model_key"}}),
    py::method<&get_recipe_download_url, Access::Shared>("get_recipe_download_url", {{"recipe_key"}},
                                                         "Get the download URL for a recipe by its key."),
    py::method<&download_file, Access::Shared>("download_file", {{"url"}, {"dest_path"}},
                                               "Download a file from a URL and save it to the specified path."),
    py::end_of_methods,
};

PyType_Slot control_plane_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<ControlPlaneClient>)},
    {Py_tp_new, reinterpret_cast<void*>(control_plane_new)},
    {Py_tp_doc, const_cast<char*>("ControlPlaneClient(api_endpoint, api_token, project)\n--\n\n")},
    {Py_tp_methods, control_plane_methods},
    {Py_tp_repr, py::repr_slot<&control_plane_repr>()},
    {0, nullptr},
};

PyType_Spec control_plane_spec = {"builtins.ControlPlaneClient", sizeof(py::Instance<ControlPlaneClient>), 0,
                                  Py_TPFLAGS_DEFAULT, control_plane_slots};

}  // namespace

std::string endpoint_text(const url::Url& endpoint) {
  std::string text = endpoint.href();
  while (text.ends_with('/')) text.pop_back();
  return text;
}

std::expected<url::Url, url::ParseError> compose_dataset_url(const url::Url& endpoint, std::string_view download_url) {
  std::string base = endpoint.href();
  // In a serialised http(s) URL, "#" and "?" appear unescaped only where the
  // fragment and the query begin.
  base.erase(std::min(base.find('#'), base.size()));
  base.erase(std::min(base.find('?'), base.size()));
  while (base.ends_with('/')) base.pop_back();
  const std::string text = !download_url.empty() && download_url.front() == '/'
                               ? base + std::string(download_url)
                               : base + "/" + std::string(download_url);
  auto u = url::Url::parse(text);
  if (!u) return u;
  const std::string pair = url::form_urlencode("format") + "=" + url::form_urlencode("recipe");
  u->set_query(u->query() ? *u->query() + "&" + pair : pair);
  return u;
}

bool register_control_plane_client(PyObject* module) {
  PyObject* type = reinterpret_cast<PyObject*>(py::type_object<ControlPlaneClient>());
  return PyModule_AddObjectRef(module, "ControlPlaneClient", type) == 0;
}

}  // namespace velmora_client

PyType_Spec* velmora::py::Class<velmora_client::ControlPlaneClient>::spec() {
  return &velmora_client::control_plane_spec;
}
PyType_Spec* velmora::py::Class<velmora_client::ModelConfigResponse>::spec() {
  return &velmora_client::model_config_spec;
}
PyType_Spec* velmora::py::Class<velmora_client::DatasetConfigResponse>::spec() {
  return &velmora_client::dataset_config_spec;
}
