/*
 * Implements the Python class ControlPlaneClient and the two read-only result classes its getters
 * return. Construction parses the endpoint, starts a task runtime and a blocking runtime, and
 * builds the control-plane client on the task runtime's executor; all three live in one shared
 * ControlPlaneInner. The config getters are awaitable: Getter hands their work to run_task, which
 * runs it on the task runtime. Most other methods are synchronous: block_on runs their work on the
 * blocking runtime and waits with the interpreter lock released. Each getter, every block_on call
 * and job_heartbeat first refuse a client inherited across fork(), and the job-progress methods
 * all build one event and send it through send_job_progress.
 */
#include "recipes/control_plane_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <tuple>
#include <type_traits>

#include "logging/log.hpp"
#include "recipes/control_plane_work.hpp"
#include "recipes/errors.hpp"
#include "recipes/py/args.hpp"
#include "recipes/py/classes.hpp"
#include "recipes/py/described.hpp"
#include "recipes/py/interpreter_lock.hpp"
#include "recipes/py/methods.hpp"
#include "recipes/py/task.hpp"
#include "recipes/py_to_json.hpp"
#include "recipes/setup.hpp"

// g++ 12 takes an Asio coroutine frame, allocated with aligned_alloc and
// released by the frame's own operator delete (which frees it), for a
// mismatched pair wherever that delete is not inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Each spec() is defined at the end of the file and returns one of the PyType_Spec tables built
// below, which is how py::type_object and py::wrap find the Python type of these structs.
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
namespace cp = control_plane;

namespace {

// pthread names hold at most 15 bytes: a longer one is refused and the
// threads would stay unnamed.
constexpr const char* kThreadName = "controle-plane-";
// Each of the two runtimes that create starts gets this many threads, so a client owns four
// threads in all, all named from kThreadName.
constexpr int kThreads = 2;

using cp::http_error;
using cp::Outcome;

// The failure of a synchronous method: its RecipeError, or nothing when the
// KeyboardInterrupt (or other control flow) is already set: Ctrl-C ended the
// wait, or came out of converting an argument.
struct CallError {
  // Implicit so that the std::unexpected(RecipeError) and std::unexpected(Outcome error) returns
  // below convert straight into a CallOutcome.
  CallError(RecipeError e) : error(std::move(e)) {}  // NOLINT: every RecipeError is one
  // Holds no error: whoever returns it has already left a Python exception set, and raise then
  // adds nothing.
  CallError() = default;
  std::optional<RecipeError> error;
};

// With an error, hands the RecipeError to its own raise overload; without one, returns null so the
// exception that is already set is the one Python sees.
PyObject* raise(const CallError& e) { return e.error ? raise(*e.error) : nullptr; }

// The error of every call on a client in a child of fork() that it was not
// made in: its runtimes have no threads there.
RecipeError inherited_error() {
  return http_error(
      "This ControlPlaneClient belongs to the parent process: a process made by fork() cannot use it. "
      "Create a new ControlPlaneClient in the child.");
}

// T may be void, as for the job-progress methods; block_on handles that case separately.
template <class T>
using CallOutcome = std::expected<T, CallError>;

// Runs a synchronous method's work on the blocking runtime and waits for it
// with the interpreter lock released. Ctrl-C ends the wait; the work goes on
// to its end unobserved (the control plane may already have acted on it), and
// keeps the client's runtimes until then.
template <class T>
CallOutcome<T> block_on(std::shared_ptr<const ControlPlaneInner> inner, asio::awaitable<Outcome<T>> work) {
  // Checked before spawning: in a fork child the blocking runtime has no threads, so the spawned
  // work would never run and the wait below could only end through Ctrl-C.
  if (inner->inherited()) return std::unexpected(inherited_error());
  auto ex = inner->blocking_runtime->executor();
  // The coroutine holds its own share of inner, so if the wait is abandoned the client and both
  // runtimes stay alive until the work ends, even when the Python object is freed first.
  auto done = asio::co_spawn(
      ex,
      [inner = std::move(inner), work = std::move(work)]() mutable -> asio::awaitable<Outcome<T>> {
        co_return co_await std::move(work);
      },
      asio::use_future);
  // The predicate polls the future one slice at a time. A false result means Ctrl-C ended the
  // wait, and the KeyboardInterrupt is already set.
  const bool finished = py::wait_interruptibly(
      [&](std::chrono::milliseconds slice) { return done.wait_for(slice) == std::future_status::ready; });
  // Empty CallError: nothing more may be raised on top of the pending KeyboardInterrupt.
  if (!finished) return std::unexpected(CallError());
  // The future is ready here, so get() returns without blocking.
  auto outcome = done.get();
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // The void case has no value to move out, so success is an empty expected.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*outcome);
}

// The value of a getter as Python sees it.
template <class T>
py::Poll python_value(T value) {
  // A null result means wrapping failed with a Python exception set, and take_raised carries that
  // exception into the Poll.
  PyObject* obj = py::wrap(std::move(value));
  if (!obj) return py::take_raised();
  return py::Ref::steal(obj);
}
// A PyValue already holds a Python object, such as the grader's Pydantic model. Its reference is
// handed over as it is, without wrapping.
py::Poll python_value(cp::PyValue value) { return py::Ref::steal(value.release()); }

// An awaitable getter: `work(inner)` makes its work when the await is first
// driven, and the work runs on the task runtime. A getter only reads, so once
// its coroutine is gone nothing is lost by stopping it: the cancellation that
// comes then stops its transfer, and the reply is not read on.
template <class Work>
struct Getter {
  using T = typename std::invoke_result_t<Work&, const ControlPlaneInner&>::value_type::value_type;

  // T is the success type inside the awaitable the work returns. For get_model_config, work gives
  // awaitable<Outcome<ModelConfigResponse>>, and unwrapping value_type twice leaves
  // ModelConfigResponse.
  py::Borrow<ControlPlaneClient> self;
  Work work;

  // run_task calls start at the first drive of the await, so the work is built on the caller's
  // thread and then launched on the task runtime's executor.
  py::Launch<T, RecipeError> start() {
    const ControlPlaneInner& in = *self->inner;
    if (in.inherited()) return py::Launch<T, RecipeError>::refuse(inherited_error());
    return {in.task_runtime->executor(), work(in)};
  }
  // Runs only on success. Errors go back through run_task as RecipeError without reaching here.
  py::Poll finish(T value) { return python_value(std::move(value)); }
};

template <class Work>
PyObject* run_getter(const char* name, py::Borrow<ControlPlaneClient> self, Work work) {
  // The lambda passed as work is moved into the Getter and runs once, from start.
  return py::run_task(name, "ControlPlaneClient", Getter<Work>{std::move(self), std::move(work)});
}

// ---------------------------------------------------------------------------
// Construction

Outcome<ControlPlaneClient> create(std::string api_endpoint, std::string api_token, std::string project) {
  init_once();
  // A malformed endpoint fails with UrlParseError before any runtime is started.
  auto endpoint = url::Url::parse(api_endpoint);
  if (!endpoint) return std::unexpected(RecipeError(UrlParseError{endpoint.error()}));
  // "/api/" is an absolute path, so it replaces the endpoint's path rather than being appended: an
  // endpoint with path /v1 gives a base whose path is /api/ on the same host.
  auto base = url::Url::parse("/api/", &*endpoint);
  if (!base) return std::unexpected(http_error("Failed to build API URL: " + std::string(url::message(base.error()))));
  // The task runtime is started first because the control-plane client needs its executor, and it
  // also keeps a share of that runtime.
  auto task_runtime = Runtime::start(kThreads, kThreadName);
  auto client = qc::QuenlithClient::create(std::move(*base), std::move(api_token), task_runtime->executor(), task_runtime);
  if (!client) return std::unexpected(http_error(std::move(client.error())));
  // A second runtime with the same thread count and name is started here. ControlPlaneInner stores
  // both runtimes, the client, the project and the parsed endpoint.
  auto inner = std::make_shared<ControlPlaneInner>(std::move(task_runtime), Runtime::start(kThreads, kThreadName),
                                                   std::move(*client), std::move(project), std::move(*endpoint));
  return ControlPlaneClient{std::move(inner)};
}

std::string control_plane_repr(const ControlPlaneClient& c) {
  // The endpoint goes through url::redacted_uri before it is shown. The project is printed as it
  // is.
  return "ControlPlaneClient(api_endpoint=" + url::redacted_uri(c.inner->api_endpoint.href()) + ", project=" + c.inner->project + ")";
}

// ---------------------------------------------------------------------------
// Awaitable getters

PyObject* get_model_config(py::Borrow<ControlPlaneClient> self, std::string model_key) {
  // The key is moved into the lambda, so it lives as long as the Getter and is only read when
  // start builds the work.
  return run_getter("get_model_config", std::move(self), [key = std::move(model_key)](const ControlPlaneInner& in) {
    return cp::model_config_work(in.client, key);
  });
}

PyObject* get_dataset_config(py::Borrow<ControlPlaneClient> self, std::string dataset_key) {
  return run_getter("get_dataset_config", std::move(self), [key = std::move(dataset_key)](const ControlPlaneInner& in) {
    // Unlike the other getters, the dataset lookup also needs the client's project and endpoint,
    // bundled into a DatasetQuery.
    cp::DatasetQuery query{key, in.project, in.api_endpoint};
    return cp::dataset_config_work(in.client, std::move(query));
  });
}

PyObject* get_grader_config(py::Borrow<ControlPlaneClient> self, std::string grader_key) {
  return run_getter("get_grader_config", std::move(self), [key = std::move(grader_key)](const ControlPlaneInner& in) {
    // The grader lookup is scoped by the client's project as well as by the key.
    return cp::grader_work(in.client, key, in.project);
  });
}

// ---------------------------------------------------------------------------
// Files

CallOutcome<void> download_file(const ControlPlaneClient& c, std::string url, std::string dest_path) {
  // Blocks the calling thread, with the interpreter lock released, until the download ends or
  // Ctrl-C stops the wait. The transfer itself runs on the blocking runtime.
  return block_on(c.inner, cp::download_work(c.inner->client, std::move(url), std::move(dest_path)));
}

CallOutcome<std::string> get_recipe_download_url(const ControlPlaneClient& c, std::string recipe_key) {
  // The lookup uses the project the client was built with; the caller never passes one.
  return block_on(c.inner, cp::recipe_url_work(c.inner->client, c.inner->project, std::move(recipe_key)));
}

// Returns a PyObject rather than a CallOutcome, so it converts the error itself through raise and
// wraps the result itself.
PyObject* download_dataset(const ControlPlaneClient& c, std::string dataset_key, std::string dest_path) {
  const auto& in = *c.inner;
  cp::DatasetQuery query{std::move(dataset_key), in.project, in.api_endpoint};
  auto done = block_on(c.inner, cp::download_dataset_work(in.client, std::move(query), std::move(dest_path)));
  if (!done) return raise(done.error());
  return py::wrap(std::move(*done));
}

CallOutcome<std::string> upload_file(const ControlPlaneClient& c, std::string file_path,
                                     py::Omittable<std::string> content_type) {
  // When content_type is omitted it falls back to application/octet-stream, the same default the
  // Python signature shows.
  return block_on(c.inner, cp::upload_work(c.inner->client, std::move(file_path),
                                           std::move(content_type).value_or("application/octet-stream")));
}

// ---------------------------------------------------------------------------
// Job progress

namespace ujp = cp::ujp;
using cp::kLogTarget;

// On bad text the error names the argument, for example "Invalid job_id: " followed by the
// parser's reason.
Outcome<wire::Uuid> parse_id(const std::string& text, std::string_view what) {
  wire::Uuid id;
  if (auto why = wire::parse_uuid_text(text, id))
    return std::unexpected(http_error("Invalid " + std::string(what) + ": " + *why));
  return id;
}

// The send of the blocking methods. A refused event is no failure (recipes
// report as they go and must not stop over it), but it is not silent either.
CallOutcome<void> send_job_progress(const std::shared_ptr<const ControlPlaneInner>& inner, wire::Uuid job,
                                    ujp::JobProgressEventInput event) {
  // Only transport failures and Ctrl-C come back as errors. A reply whose success is false is
  // logged, and the call still returns normally.
  auto reply = block_on(inner, cp::progress_work(inner->client, job, std::move(event)));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->success)
    logging::warn(kLogTarget, "the control plane did not accept the job progress event: {}",
                  reply->message.value_or("(no message)"));
  return {};
}

using StageTuple = std::tuple<std::string, std::int32_t, std::optional<std::string>>;

// A bad job_id fails here, before the stages are read or anything is sent.
CallOutcome<void> register_job_stages(const ControlPlaneClient& c, std::string job_id, std::vector<StageTuple> stages) {
  auto job = parse_id(job_id, "job_id");
  if (!job) return std::unexpected(std::move(job.error()));
  ujp::RegisterStages event;
  // Each tuple of (key, id, optional parent key) becomes one stage, kept in the caller's order.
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
  // The order of the fields differs from the order of the arguments: the monitoring link comes
  // first, then the two counts, then the checkpoints.
  ujp::TrainStageInfoInput train{std::move(monitoring_link), total_num_samples, processed_num_samples,
                                 std::move(checkpoints)};
  // The update pairs the train info with a second part that is always left empty.
  return send_job_progress(c.inner, *job, ujp::UpdateProgress{std::move(stage_key), {std::move(train), {}}});
}

CallOutcome<void> report_job_error(const ControlPlaneClient& c, std::string job_id, std::string error) {
  auto job = parse_id(job_id, "job_id");
  if (!job) return std::unexpected(std::move(job.error()));
  return send_job_progress(c.inner, *job, ujp::ReportError{std::move(error)});
}

// kind arrives as a copy, so lowering it leaves the caller's string untouched for the error
// message. Only ASCII A to Z are lowered ('A' + 32 is 'a'), so "EVAL" and "Eval" both map to
// Evaluation.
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
  // The message quotes the kind as given, so "EVALS" is reported as "EVALS", not lowered.
  if (!mapped_kind) return std::unexpected(http_error("Invalid artifact kind: " + kind));
  // "on_completion" travels as no mode at all, the same as None.
  std::optional<ujp::ArtifactProcessingModeInput> mode;
  // Matching is exact and case-sensitive: "On_Registration" is rejected as invalid.
  if (processing_mode && *processing_mode == "on_registration")
    mode = ujp::ArtifactProcessingModeInput::OnRegistration;
  else if (processing_mode && *processing_mode != "on_completion")
    return std::unexpected(http_error("Invalid processing_mode: " + *processing_mode));
  // When metadata is None, meta stays default-constructed and is sent as it is.
  wire::Value meta;
  if (metadata) {
    // Failures come in three kinds: control flow is raised again and returned as an empty
    // CallError, while a PythonError or a DictChangedError is turned into an "Invalid metadata"
    // error carrying its text.
    auto converted = py_to_json(metadata->get());
    if (!converted) {
      const auto& e = converted.error();
      if (const auto* flow = std::get_if<py::ControlFlow>(&e)) {
        py::raise(*flow);
        return std::unexpected(CallError());
      }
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

// Returns Outcome, not CallOutcome, because it never waits: no Ctrl-C can end it, and a bad id or
// a fork child are the only failures.
Outcome<void> job_heartbeat(const ControlPlaneClient& c, std::string job_id, unsigned long long interval_s) {
  auto job = parse_id(job_id, "job_id");
  if (!job) return std::unexpected(std::move(job.error()));
  if (c.inner->inherited()) return std::unexpected(inherited_error());
  // The first heartbeat is due four seconds after this call. interval_s is passed to
  // heartbeat_task unchanged.
  const auto first = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // Detached: the call returns at once, and the heartbeat's outcome is never reported back to the
  // caller.
  asio::co_spawn(c.inner->task_runtime->executor(), cp::heartbeat_task(c.inner, *job, interval_s, first), asio::detached);
  return {};
}

// ---------------------------------------------------------------------------
// Result classes

PyObject* optional_int(const std::optional<std::uint32_t>& v) {
  // A missing value reads as None in Python, and a present one as an int.
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*v);
}

// These accessors return references into the wrapped response, and the getter tables below build
// the Python value from each one when the attribute is read.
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

// Read-only attributes, so no setter is given.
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

// Both response types refuse construction from Python, so their instances come only from py::wrap
// in python_value.
PyType_Spec model_config_spec = {"builtins.ModelConfigResponse", sizeof(py::Instance<ModelConfigResponse>), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, model_config_slots};
PyType_Spec dataset_config_spec = {"builtins.DatasetConfigResponse", sizeof(py::Instance<DatasetConfigResponse>), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, dataset_config_slots};

// ---------------------------------------------------------------------------
// ControlPlaneClient

using py::Access;

// Every method takes Access::Shared, so calls only read the wrapper and can overlap on one client.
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

// create's Outcome drives construction: an error is raised from ControlPlaneClient(...), and a
// value becomes the new instance.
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

// Unlike the response types, this type can be instantiated from Python, through the new slot
// above.
PyType_Spec control_plane_spec = {"builtins.ControlPlaneClient", sizeof(py::Instance<ControlPlaneClient>), 0,
                                  Py_TPFLAGS_DEFAULT, control_plane_slots};

}  // namespace

// Publishes the type under its Python name. The response types are never added to the module, so
// Python only ever gets them as return values.
bool register_control_plane_client(PyObject* module) {
  PyObject* type = reinterpret_cast<PyObject*>(py::type_object<ControlPlaneClient>());
  return PyModule_AddObjectRef(module, "ControlPlaneClient", type) == 0;
}

}  // namespace velmora_client

// These definitions tie each Class specialization declared at the top of the file to its spec
// table.
PyType_Spec* velmora::py::Class<velmora_client::ControlPlaneClient>::spec() {
  return &velmora_client::control_plane_spec;
}
PyType_Spec* velmora::py::Class<velmora_client::ModelConfigResponse>::spec() {
  return &velmora_client::model_config_spec;
}
PyType_Spec* velmora::py::Class<velmora_client::DatasetConfigResponse>::spec() {
  return &velmora_client::dataset_config_spec;
}
