#include "recipes/control_plane_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <tuple>
#include <type_traits>

#include "logging/log.hpp"
#include "quenlith_client/grader.hpp"
#include "quenlith_client/upload.hpp"
#include "quenlith_client/urls.hpp"
#include "recipes/errors.hpp"
#include "recipes/py/args.hpp"
#include "recipes/py/classes.hpp"
#include "recipes/py/described.hpp"
#include "recipes/py/interpreter_lock.hpp"
#include "recipes/py/methods.hpp"
#include "recipes/py/task.hpp"
#include "recipes/py_to_json.hpp"
#include "recipes/setup.hpp"
#include "recipes/utils.hpp"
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
    // Runtime threads outlive the interpreter's finalization, which frees
    // what is left; past it the lock check answers yes on every thread.
    if (py::interpreter_finalizing()) return;
    if (PyGILState_Check()) {
      Py_DECREF(obj_);
      return;
    }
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

// The failure of a synchronous method: its RecipeError, or nothing when Ctrl-C
// ended the wait and the KeyboardInterrupt is already set.
struct CallError {
  CallError(RecipeError e) : error(std::move(e)) {}  // NOLINT: every RecipeError is one
  CallError() = default;
  std::optional<RecipeError> error;
};

PyObject* raise(const CallError& e) { return e.error ? raise(*e.error) : nullptr; }

template <class T>
using CallOutcome = std::expected<T, CallError>;

// Runs a synchronous method's work on the blocking runtime and waits for it
// with the interpreter lock released. Ctrl-C ends the wait; the work goes on
// to its end unobserved (the control plane may already have acted on it), and
// keeps the client's runtimes until then.
template <class T>
CallOutcome<T> block_on(std::shared_ptr<const ControlPlaneInner> inner, asio::awaitable<Outcome<T>> work) {
  auto ex = inner->blocking_runtime->executor();
  auto done = asio::co_spawn(
      ex,
      [inner = std::move(inner), work = std::move(work)]() mutable -> asio::awaitable<Outcome<T>> {
        co_return co_await std::move(work);
      },
      asio::use_future);
  const bool finished = py::wait_interruptibly(
      [&](std::chrono::milliseconds slice) { return done.wait_for(slice) == std::future_status::ready; });
  if (!finished) return std::unexpected(CallError());
  auto outcome = done.get();
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*outcome);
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

// The value of a getter as Python sees it.
template <class T>
py::Poll to_python(T value) {
  PyObject* obj = py::wrap(std::move(value));
  if (!obj) return py::take_raised();
  return py::Ref::steal(obj);
}
py::Poll to_python(PyValue value) { return py::Ref::steal(value.release()); }

// An awaitable getter: `work(inner)` makes its work when the await is first
// driven, and the work runs on the task runtime to its end.
template <class Work>
struct Getter {
  using T = typename std::invoke_result_t<Work&, const ControlPlaneInner&>::value_type::value_type;

  py::Borrow<ControlPlaneClient> self;
  Work work;

  py::Launch<T, RecipeError> start() {
    const ControlPlaneInner& in = *self->inner;
    return {in.task_runtime->executor(), uncancellable(work(in))};
  }
  py::Poll finish(T value) { return to_python(std::move(value)); }
};

template <class Work>
PyObject* run_getter(const char* name, py::Borrow<ControlPlaneClient> self, Work work) {
  return py::run_task(name, "ControlPlaneClient", Getter<Work>{std::move(self), std::move(work)});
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

std::string control_plane_repr(const ControlPlaneClient& c) {
  return "ControlPlaneClient(api_endpoint=" + url::redacted_uri(c.inner->api_endpoint.href()) + ", project=" + c.inner->project + ")";
}

// ---------------------------------------------------------------------------
// Model configuration

asio::awaitable<Outcome<ModelConfigResponse>> model_config_work(qc::QuenlithClient client, std::string key) {
  const qc::get_model_config::Variables variables{key};
  auto data = co_await client.execute_query<qc::get_model_config::Operation>(variables);
  if (!data) co_return std::unexpected(http_error("Failed to get model config: " + qc::to_string(data.error())));
  if (!data->model) co_return std::unexpected(http_error("Model '" + key + "' not found"));
  // Moved, not copied, out of the reply: a reply can be hundreds of megabytes.
  auto& m = *data->model;
  ModelConfigResponse r{uuid_text(m.id), std::move(m.key), std::move(m.velmora_url), {}, {}, {}, {}};
  if (m.compute_config) {
    // The low 32 bits, as the control plane's 64-bit values are taken.
    r.tp = static_cast<std::uint32_t>(m.compute_config->tp);
    r.kv_cache_len = static_cast<std::uint32_t>(m.compute_config->kv_cache_len);
    r.max_seq_len = static_cast<std::uint32_t>(m.compute_config->max_seq_len);
  }
  if (m.external_provider_data) r.extra_params = std::move(m.external_provider_data->extra_params);
  co_return r;
}

PyObject* get_model_config(py::Borrow<ControlPlaneClient> self, std::string model_key) {
  return run_getter("get_model_config", std::move(self), [key = std::move(model_key)](const ControlPlaneInner& in) {
    return model_config_work(in.client, key);
  });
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
  const std::string endpoint = qc::endpoint_text(q.endpoint);
  const qc::get_dataset::Variables variables{q.key, q.project};
  auto data = co_await client.execute_query<qc::get_dataset::Operation>(variables);
  if (!data)
    co_return std::unexpected(http_error("Failed to get dataset '" + q.key + "' for " + wording + " '" + q.project +
                                         "' from " + endpoint + ": " + qc::to_string(data.error())));
  if (!data->dataset)
    co_return std::unexpected(
        http_error("Dataset '" + q.key + "' not found for " + wording + " '" + q.project + "'"));
  auto composed = qc::compose_dataset_url(q.endpoint, data->dataset->download_url);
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

PyObject* get_dataset_config(py::Borrow<ControlPlaneClient> self, std::string dataset_key) {
  return run_getter("get_dataset_config", std::move(self), [key = std::move(dataset_key)](const ControlPlaneInner& in) {
    DatasetQuery query{key, in.project, in.api_endpoint};
    return dataset_config_work(in.client, std::move(query));
  });
}

// ---------------------------------------------------------------------------
// Graders

// Builds the dict and hands it to QuenlithGrader.model_validate, on this
// runtime thread with the interpreter lock held.
Outcome<PyValue> validate_grader(const qc::grader::Grader& grader) {
  if (py::interpreter_finalizing())
    return std::unexpected(http_error("Join error: the interpreter is shutting down"));
  py::RuntimeLock lock;
  if (!lock) return std::unexpected(http_error("Join error: the interpreter is shutting down"));
  auto failed = [] { return std::unexpected(RecipeError(capture_python_error())); };
  py::Ref dict = py::to_python(grader);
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
  auto config = qc::grader::convert_config(g.grader_config);
  if (!config) co_return std::unexpected(http_error("Failed to convert grader config: " + config.error()));
  if (auto* judge = std::get_if<qc::grader::JudgeGrader>(&*config))
    for (auto& example : judge->examples) example.id = uuid_v4();
  co_return validate_grader(qc::grader::Grader{g.id, key, {}, g.name, std::move(*config)});
}

PyObject* get_grader_config(py::Borrow<ControlPlaneClient> self, std::string grader_key) {
  return run_getter("get_grader_config", std::move(self), [key = std::move(grader_key)](const ControlPlaneInner& in) {
    return grader_work(in.client, key, in.project);
  });
}

// ---------------------------------------------------------------------------
// Files

asio::awaitable<Outcome<void>> download_work(qc::QuenlithClient client, std::string url, std::string dest) {
  auto done = co_await client.download_file_to_path(std::move(url), std::move(dest));
  if (!done) co_return std::unexpected(http_error("Failed to download file: " + qc::to_string(done.error())));
  co_return Outcome<void>{};
}

CallOutcome<void> download_file(const ControlPlaneClient& c, std::string url, std::string dest_path) {
  return block_on(c.inner, download_work(c.inner->client, std::move(url), std::move(dest_path)));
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

CallOutcome<std::string> get_recipe_download_url(const ControlPlaneClient& c, std::string recipe_key) {
  return block_on(c.inner, recipe_url_work(c.inner->client, c.inner->project, std::move(recipe_key)));
}

asio::awaitable<Outcome<DatasetConfigResponse>> download_dataset_work(qc::QuenlithClient client, DatasetQuery q,
                                                                      std::string dest) {
  auto found = co_await dataset_work(client, std::move(q), "project");
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto done = co_await client.download_file_to_path(found->second.href(), dest);
  if (!done) co_return std::unexpected(http_error("Failed to download dataset: " + qc::to_string(done.error())));
  co_return dataset_response(found->first, std::move(dest));
}

PyObject* download_dataset(const ControlPlaneClient& c, std::string dataset_key, std::string dest_path) {
  const auto& in = *c.inner;
  DatasetQuery query{std::move(dataset_key), in.project, in.api_endpoint};
  auto done = block_on(c.inner, download_dataset_work(in.client, std::move(query), std::move(dest_path)));
  if (!done) return raise(done.error());
  return py::wrap(std::move(*done));
}

asio::awaitable<Outcome<std::string>> upload_work(qc::QuenlithClient client, std::string path,
                                                  std::string content_type) {
  auto session = co_await qc::upload_file(std::move(client), std::move(path), std::move(content_type));
  if (!session) co_return std::unexpected(http_error(std::move(session.error())));
  co_return std::move(*session);
}

CallOutcome<std::string> upload_file(const ControlPlaneClient& c, std::string file_path,
                                     py::Omittable<std::string> content_type) {
  return block_on(c.inner, upload_work(c.inner->client, std::move(file_path),
                                       std::move(content_type).value_or("application/octet-stream")));
}

// ---------------------------------------------------------------------------
// Job progress

namespace ujp = qc::update_job_progress;

constexpr std::string_view kLogTarget = "velmora_client::control_plane_client";

Outcome<wire::Uuid> parse_id(const std::string& text, std::string_view what) {
  wire::Uuid id;
  if (auto why = wire::parse_uuid_text(text, id))
    return std::unexpected(http_error("Invalid " + std::string(what) + ": " + *why));
  return id;
}

asio::awaitable<Outcome<ujp::Result>> progress_work(qc::QuenlithClient client, wire::Uuid job,
                                                    ujp::JobProgressEventInput event) {
  auto reply = co_await client.update_job_progress(job, std::move(event));
  if (!reply) co_return std::unexpected(http_error("Failed to update job progress: " + qc::to_string(reply.error())));
  co_return std::move(*reply);
}

// The send of the blocking methods. A refused event is no failure (recipes
// report as they go and must not stop over it), but it is not silent either.
CallOutcome<void> send_job_progress(const std::shared_ptr<const ControlPlaneInner>& inner, wire::Uuid job,
                                    ujp::JobProgressEventInput event) {
  auto reply = block_on(inner, progress_work(inner->client, job, std::move(event)));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->success)
    logging::warn(kLogTarget, "the control plane did not accept the job progress event: {}",
                  reply->message.value_or("(no message)"));
  return {};
}

using StageTuple = std::tuple<std::string, std::int32_t, std::optional<std::string>>;

CallOutcome<void> register_job_stages(const ControlPlaneClient& c, std::string job_id, std::vector<StageTuple> stages) {
  auto job = parse_id(job_id, "job_id");
  if (!job) return std::unexpected(std::move(job.error()));
  ujp::RegisterStages event;
  for (auto& [key, id, parent] : stages) event.stages.push_back({std::move(key), id, std::move(parent)});
  return send_job_progress(c.inner, *job, std::move(event));
}

CallOutcome<void> update_job_progress(const ControlPlaneClient& c, std::string job_id, std::string stage_key,
                                      std::optional<std::int32_t> total_num_samples,
                                      std::optional<std::int32_t> processed_num_samples,
                                      std::optional<std::string> monitoring_link,
                                      std::optional<std::vector<std::string>> checkpoints) {
  auto job = parse_id(job_id, "job_id");
  if (!job) return std::unexpected(std::move(job.error()));
  ujp::TrainStageInfoInput train{std::move(monitoring_link), total_num_samples, processed_num_samples,
                                 std::move(checkpoints)};
  return send_job_progress(c.inner, *job, ujp::UpdateProgress{std::move(stage_key), {std::move(train), {}}});
}

CallOutcome<void> report_job_error(const ControlPlaneClient& c, std::string job_id, std::string error) {
  auto job = parse_id(job_id, "job_id");
  if (!job) return std::unexpected(std::move(job.error()));
  return send_job_progress(c.inner, *job, ujp::ReportError{std::move(error)});
}

std::optional<ujp::JobArtifactKindInput> artifact_kind(std::string kind) {
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](unsigned char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); });
  if (kind == "eval" || kind == "evaluation") return ujp::JobArtifactKindInput::Evaluation;
  if (kind == "custom") return ujp::JobArtifactKindInput::Custom;
  if (kind == "dataset") return ujp::JobArtifactKindInput::Dataset;
  if (kind == "model") return ujp::JobArtifactKindInput::Model;
  return std::nullopt;
}

CallOutcome<void> register_job_artifact(const ControlPlaneClient& c, std::string job_id, std::string artifact_id,
                                        std::string name, std::string kind, std::optional<py::Ref> metadata,
                                        std::optional<std::string> session_id,
                                        std::optional<std::string> processing_mode) {
  auto job = parse_id(job_id, "job_id");
  if (!job) return std::unexpected(std::move(job.error()));
  auto artifact = parse_id(artifact_id, "artifact_id");
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  auto mapped_kind = artifact_kind(kind);
  if (!mapped_kind) return std::unexpected(http_error("Invalid artifact kind: " + kind));
  // "on_completion" travels as no mode at all, the same as None.
  std::optional<ujp::ArtifactProcessingModeInput> mode;
  if (processing_mode && *processing_mode == "on_registration")
    mode = ujp::ArtifactProcessingModeInput::OnRegistration;
  else if (processing_mode && *processing_mode != "on_completion")
    return std::unexpected(http_error("Invalid processing_mode: " + *processing_mode));
  wire::Value meta;
  if (metadata) {
    auto converted = py_to_json(metadata->get());
    if (!converted) {
      const auto& e = converted.error();
      const auto* py_error = std::get_if<PythonError>(&e);
      return std::unexpected(
          http_error("Invalid metadata: " + (py_error ? py_error->text : std::get<DictChangedError>(e).text)));
    }
    meta = std::move(*converted);
  }
  return send_job_progress(c.inner, *job,
                           ujp::RegisterArtifact{*artifact, std::move(name), *mapped_kind, std::move(meta),
                                                 std::move(session_id), mode});
}

CallOutcome<void> complete_job(const ControlPlaneClient& c, std::string job_id) {
  auto job = parse_id(job_id, "job_id");
  if (!job) return std::unexpected(std::move(job.error()));
  return send_job_progress(c.inner, *job, ujp::Complete{});
}

// `seconds` from now, or never for a wait beyond the clock's range: a plain
// sum would overflow the clock's nanoseconds and could fire at once.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Runs until the process ends: it holds the object's client and runtimes, so
// neither dropping the object nor completing the job stops it. At exit the
// runtime stops under it and it is never resumed.
asio::awaitable<void> heartbeat_task(std::shared_ptr<const ControlPlaneInner> inner, wire::Uuid job,
                                     std::uint64_t interval_s, std::chrono::steady_clock::time_point first) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(first);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  for (;;) {
    auto sent = co_await inner->client.update_job_progress(job, ujp::Heartbeat{});
    if (!sent) logging::warn(kLogTarget, "unable to send heartbeat");
    // A pause after each send, not a fixed rate: a slow control plane is not flooded.
    timer.expires_at(deadline_after(interval_s));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Outcome<void> job_heartbeat(const ControlPlaneClient& c, std::string job_id, unsigned long long interval_s) {
  auto job = parse_id(job_id, "job_id");
  if (!job) return std::unexpected(std::move(job.error()));
  const auto first = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  asio::co_spawn(c.inner->task_runtime->executor(), heartbeat_task(c.inner, *job, interval_s, first), asio::detached);
  return {};
}

// ---------------------------------------------------------------------------
// Result classes

PyObject* optional_int(const std::optional<std::uint32_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*v);
}

const std::string& model_id(const ModelConfigResponse& r) { return r.model_id; }
const std::string& model_key(const ModelConfigResponse& r) { return r.model_key; }
const std::string& velmora_url(const ModelConfigResponse& r) { return r.velmora_url; }
PyObject* tp(const ModelConfigResponse& r) { return optional_int(r.tp); }
PyObject* kv_cache_len(const ModelConfigResponse& r) { return optional_int(r.kv_cache_len); }
PyObject* max_seq_len(const ModelConfigResponse& r) { return optional_int(r.max_seq_len); }
std::optional<std::string> extra_params(const ModelConfigResponse& r) { return r.extra_params; }

const std::string& dataset_id(const DatasetConfigResponse& r) { return r.dataset_id; }
const std::string& dataset_key(const DatasetConfigResponse& r) { return r.dataset_key; }
const std::string& dataset_name(const DatasetConfigResponse& r) { return r.name; }
const std::string& file_path(const DatasetConfigResponse& r) { return r.file_path; }
const std::string& dataset_kind(const DatasetConfigResponse& r) { return r.kind; }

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
    py::method<&register_job_stages, Access::Shared>("register_job_stages", {{"job_id"}, {"stages"}}),
    py::method<&update_job_progress, Access::Shared>(
        "update_job_progress", {{"job_id"},
                                {"stage_key"},
                                {"total_num_samples", "None"},
                                {"processed_num_samples", "None"},
                                {"monitoring_link", "None"},
                                {"checkpoints", "None"}}),
    py::method<&report_job_error, Access::Shared>("report_job_error", {{"job_id"}, {"error"}}),
    py::method<&register_job_artifact, Access::Shared>("register_job_artifact", {{"job_id"},
                                                                                 {"artifact_id"},
                                                                                 {"name"},
                                                                                 {"kind"},
                                                                                 {"metadata", "None"},
                                                                                 {"session_id", "None"},
                                                                                 {"processing_mode", "None"}}),
    py::method<&complete_job, Access::Shared>("complete_job", {{"job_id"}}),
    py::method<&job_heartbeat, Access::Shared>("job_heartbeat", {{"job_id"}, {"interval_s"}}),
    py::method<&upload_file, Access::Shared>(
        "upload_file", {{"file_path"}, {"content_type", "\"application/octet-stream\""}},
        "Upload a file from a local path using chunked upload API.\n\n"
        "Reads the file in chunks to avoid loading the entire file into memory."),
    py::method<&get_recipe_download_url, Access::Shared>("get_recipe_download_url", {{"recipe_key"}},
                                                         "Get the download URL for a recipe by its key."),
    py::method<&download_file, Access::Shared>("download_file", {{"url"}, {"dest_path"}},
                                               "Download a file from a URL and save it to the specified path."),
    py::method<&download_dataset, Access::Shared>(
        "download_dataset", {{"dataset_key"}, {"dest_path"}},
        "Download a dataset by its key to a local file.\nReturns the local file path where the dataset was saved."),
    py::end_of_methods,
};

const auto control_plane_new =
    py::constructor<&create>("ControlPlaneClient", {{"api_endpoint"}, {"api_token"}, {"project"}});

PyType_Slot control_plane_slots[] = {
    control_plane_new.new_slot,
    control_plane_new.doc_slot,
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<ControlPlaneClient>)},
    {Py_tp_methods, control_plane_methods},
    {Py_tp_repr, py::repr_slot<&control_plane_repr>()},
    {0, nullptr},
};

PyType_Spec control_plane_spec = {"builtins.ControlPlaneClient", sizeof(py::Instance<ControlPlaneClient>), 0,
                                  Py_TPFLAGS_DEFAULT, control_plane_slots};

}  // namespace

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
