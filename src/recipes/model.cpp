#include "recipes/model.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_set>
#include <vector>

#include "logging/log.hpp"
#include "recipes/errors.hpp"
#include "recipes/inference_ops.hpp"
#include "recipes/losses.hpp"
#include "recipes/model_requests.hpp"
#include "recipes/thread_ops.hpp"
#include "recipes/training_ops.hpp"
#include "recipes/py/classes.hpp"
#include "recipes/py/interpreter_lock.hpp"
#include "recipes/py/methods.hpp"

namespace velmora_client {

namespace py = velmora::py;
namespace ts = tolvasen_shared::client;
namespace rq = tolvasen_shared::requests;
namespace rs = tolvasen_shared::responses;

constexpr std::string_view kTarget = "velmora_client::model";

// A TrainingModel instance must read as an InferenceModel instance; the other
// half of that (`model` first in TrainingModel) is checked at registration.
static_assert(offsetof(py::Instance<TrainingModel>, storage) == offsetof(py::Instance<InferenceModel>, storage));

namespace {

// Every InnerModel alive, for the release at exit.
struct LiveModels {
  std::mutex mutex;
  std::unordered_set<InnerModel*> models;
};

std::mutex& live_models_mutex();

LiveModels& live_models() {
  static LiveModels* live = [] {
    auto* made = new LiveModels();  // used until the process ends: never destroyed
    // The last share of a model may go on any thread: a child of fork() finds the set free.
    py::keep_free_across_fork<&live_models_mutex>();
    return made;
  }();
  return *live;
}

std::mutex& live_models_mutex() { return live_models().mutex; }

using Clock = std::chrono::steady_clock;

// Set once the release at interpreter exit has run: a drop after it (in an
// atexit handler that runs later) waits no longer than the exit does.
std::atomic<bool> exit_release_done{false};

void warn_release_failed(const ts::Error& e) {
  logging::warn(kTarget, "Error when deallocating model in drop: {}", ts::debug_string(e));
}

// Why a release was not confirmed although the session took it.
const ts::Error kInterrupted = ts::ClientError{"interrupted while waiting for the reply"};
const ts::Error kOutOfTime = ts::ClientError{"no reply within the time limit at exit"};

// The arrival of a release's reply, told by the thread that delivers it.
struct Arrival {
  std::mutex mutex;
  std::condition_variable cv;
  bool arrived = false;

  bool arrived_now() {
    std::lock_guard lock(mutex);
    return arrived;
  }
};

// A release request on its way.
struct SentRelease {
  model_requests::Sent sent;
  std::shared_ptr<Arrival> arrival;
};

std::expected<SentRelease, ts::Error> send_release(const ClientAndRT& client, const std::string& model_tag) {
  model_requests::Outgoing request(rq::DeallocModelRequest{model_tag});
  auto sent = std::move(request).send(client);
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto arrival = std::make_shared<Arrival>();
  sent->rx.on_ready([arrival] {
    {
      std::lock_guard lock(arrival->mutex);
      arrival->arrived = true;
    }
    arrival->cv.notify_all();
  });
  return SentRelease{std::move(*sent), std::move(arrival)};
}

// The outcome of a release whose reply is in.
std::expected<void, ts::Error> take_release(SentRelease& release) {
  auto result = release.sent.payload<rs::Response::Result>(release.sent.rx.take());
  if (!result) return std::unexpected(std::move(result.error()));
  return ts::unit_result_to_result(std::move(*result));
}

// Waits for the reply until `deadline`, letting other Python threads run
// meanwhile. Ctrl-C ends the wait: the error says so, and the
// KeyboardInterrupt is set.
std::expected<void, ts::Error> await_release(SentRelease& sent, Clock::time_point deadline) {
  Arrival& a = *sent.arrival;
  bool out_of_time = false;
  const bool waited = py::wait_interruptibly([&](std::chrono::milliseconds slice) {
    std::unique_lock lock(a.mutex);
    const auto now = Clock::now();
    const auto until = deadline - now > slice ? now + slice : deadline;
    if (a.cv.wait_until(lock, until, [&] { return a.arrived; })) return true;
    out_of_time = Clock::now() >= deadline;
    return out_of_time;
  });
  if (!waited) return std::unexpected(kInterrupted);
  if (out_of_time) return std::unexpected(kOutOfTime);
  return take_release(sent);
}

// How long the releases at interpreter exit may take, all models together:
// the session's own limit for a close.
Clock::time_point exit_deadline() { return Clock::now() + vintu::client::TimeLimits{}.close_wait; }

// A pending call that raises the exception it carries (a reference it owns).
int raise_pending(void* exception) {
  py::restore_raised_exception(static_cast<PyObject*>(exception));
  return -1;
}

// The release at the last share, on the Python thread that dropped it. A
// drop cannot raise: a KeyboardInterrupt that ended the wait is raised again
// at the interpreter's next check for pending work (on the main thread, where
// signals are handled), and an exception on its way through the dropping
// frame is kept as it was.
void release_on_drop(const ClientAndRT& client, const std::string& model_tag) {
  const bool holds_lock = PyGILState_Check();
  py::Ref in_flight;
  if (holds_lock) in_flight = py::Ref::steal(py::take_raised_exception());
  const auto deadline = exit_release_done.load() ? exit_deadline() : Clock::time_point::max();
  try {
    if (auto sent = send_release(client, model_tag); !sent)
      warn_release_failed(sent.error());
    else if (auto done = await_release(*sent, deadline); !done)
      warn_release_failed(done.error());
  } catch (const std::bad_alloc&) {
    // The release could not be sent (or its reply not waited for): the model
    // is left to the server, as when a release fails. (The line is dropped
    // when even it does not fit.)
    logging::warn(kTarget, "Error when deallocating model in drop: out of memory");
  }
  if (!holds_lock) return;
  PyObject* interrupt = py::take_raised_exception();
  if (interrupt && Py_AddPendingCall(&raise_pending, interrupt) < 0) Py_DECREF(interrupt);
  if (in_flight) py::restore_raised_exception(in_flight.release());
}

}  // namespace

std::expected<StreamProgress, RecipeError> read_stream_item(std::optional<ts::Protocol::StreamItem> item) {
  if (!item) return std::unexpected(RecipeError(ts::Error(ts::ClientError{"No response"})));
  // The server's text, shown as it stands.
  if (!item->is_ok()) return std::unexpected(RecipeError(HttpError{item->err()}));
  rs::Response& response = std::get<0>(*item);
  switch (response.kind()) {
    case rs::Response::Progress:
      return StreamProgress{false, std::get<rs::Response::Progress>(response)};
    case rs::Response::Result: {
      auto done = ts::unit_result_to_result(std::move(std::get<rs::Response::Result>(response)));
      if (!done) return std::unexpected(RecipeError(std::move(done.error())));
      return StreamProgress{true, {}};
    }
    default:
      return std::unexpected(RecipeError(ts::Error(ts::ClientError{"Internal Error, wrong type"})));
  }
}

InnerModel::InnerModel(std::string tag, std::shared_ptr<ClientAndRT> c, ModelBuilder b)
    : builder(std::move(b)), client(std::move(c)), model_tag(std::move(tag)) {
  LiveModels& live = live_models();
  std::lock_guard lock(live.mutex);
  live.models.insert(this);
}

InnerModel::~InnerModel() {
  {
    LiveModels& live = live_models();
    std::lock_guard lock(live.mutex);
    live.models.erase(this);
  }
  // A model of the parent's session, in a child of fork(), is the parent's
  // to release.
  if (client->inherited() || !claim_release()) return;
  // While the interpreter finalizes nobody could end the wait, and the
  // release at exit has had its turn.
  if (py::interpreter_finalizing() || Runtime::exiting()) return;
  release_on_drop(*client, model_tag);
}

void release_live_models_at_exit() {
  struct Release {
    std::shared_ptr<ClientAndRT> client;
    std::string tag;
  };
  std::vector<Release> releases;
  {
    LiveModels& live = live_models();
    std::lock_guard lock(live.mutex);
    for (InnerModel* m : live.models) {
      if (!m->client->inherited() && m->claim_release()) releases.push_back({m->client, m->model_tag});
    }
  }
  exit_release_done.store(true);
  // All requests first, then the replies: one round trip for any number of models.
  std::vector<SentRelease> sent;
  for (auto& r : releases) {
    if (auto s = send_release(*r.client, r.tag))
      sent.push_back(std::move(*s));
    else
      warn_release_failed(s.error());
  }
  // One time limit for all. Once it has passed, or Ctrl-C ended a wait (the
  // KeyboardInterrupt stays set for the exit hook to raise), the replies
  // still missing are not waited for.
  const auto deadline = exit_deadline();
  std::optional<ts::Error> gave_up;
  for (auto& s : sent) {
    std::expected<void, ts::Error> done;
    if (!gave_up)
      done = await_release(s, deadline);
    else if (s.arrival->arrived_now())
      done = take_release(s);
    else
      done = std::unexpected(*gave_up);
    if (!done) warn_release_failed(done.error());
    if (!gave_up && PyErr_Occurred()) gave_up = kInterrupted;
    if (!gave_up && Clock::now() >= deadline) gave_up = kOutOfTime;
  }
}

// ---------------------------------------------------------------------------
// Python classes

PyObject* new_inference_model(InferenceModel m) { return py::wrap(std::move(m)); }
PyObject* new_training_model(TrainingModel m) { return py::wrap(std::move(m)); }

namespace {

using Params = shared::types::request::GenerateParameters;

// A handle on the same model with one generation setting changed.
template <class Set>
InferenceModel with_params(const InferenceModel& m, Set set) {
  InferenceModel out = m;
  set(out.params);
  return out;
}
template <class Set>
TrainingModel with_params(const TrainingModel& m, Set set) {
  return TrainingModel{with_params(m.model, set), m.optim_step_counter};
}

template <class M>
PyObject* new_handle(M m) {
  return py::wrap(std::move(m));
}

template <class M>
PyObject* top_p(const M& m, float v) {
  return new_handle(with_params(m, [&](Params& p) { p.top_p = v; }));
}
template <class M>
PyObject* temperature(const M& m, float v) {
  return new_handle(with_params(m, [&](Params& p) { p.temperature = v; }));
}
template <class M>
PyObject* max_gen_len(const M& m, wire::u32 v) {
  return new_handle(with_params(m, [&](Params& p) { p.max_num_tokens = v; }));
}
template <class M>
PyObject* min_gen_len(const M& m, wire::u32 v) {
  return new_handle(with_params(m, [&](Params& p) { p.min_num_tokens = v; }));
}

PyObject* is_scalar(const InferenceModel& m) { return PyBool_FromLong(m.is_scalar); }

template <class M>
PyObject* get_builder_args(const M& m) {
  return to_python_dict(inner_of(m).builder);
}

using py::Access;

// The settings copies and get_builder_args, for one of the two classes.
#define VELMORA_HANDLE_METHODS(M)                                                           \
  py::method<&get_builder_args<M>, Access::Shared>("get_builder_args"),                     \
      py::method<&top_p<M>, Access::Shared>("top_p", {{"top_p"}}),                          \
      py::method<&temperature<M>, Access::Shared>("temperature", {{"temperature"}}),        \
      py::method<&max_gen_len<M>, Access::Shared>("max_gen_len", {{"max_num_tokens"}}),     \
      py::method<&min_gen_len<M>, Access::Shared>("min_gen_len", {{"min_num_tokens"}})

PyMethodDef inference_methods[] = {
    py::method<&is_scalar, Access::Shared>("is_scalar"),
    VELMORA_HANDLE_METHODS(InferenceModel),
    py::method<&ops::generate, Access::Shared>("generate", {{"thread"}, {"return_timings", "False"}}),
    py::method<&ops::generate_tokens, Access::Shared>("generate_tokens", {{"thread"}}),
    py::method<&ops::thread_with_tools, Access::Shared>("thread_with_tools", {{"thread"}, {"tool_uris"}}),
    py::method<&ops::raw_string_create, Access::Shared>("raw_string_create", {{"prompt"}}),
    py::method<&ops::raw_token_create, Access::Shared>("raw_token_create", {{"prompt"}}),
    py::method<&ops::tokenize, Access::Shared>("tokenize", {{"data"}}),
    py::method<&ops::detokenize, Access::Shared>("detokenize", {{"data"}}),
    py::method<&ops::tokenize_thread, Access::Shared>("tokenize_thread", {{"thread"}}),
    py::method<&ops::detokenize_thread, Access::Shared>("detokenize_thread", {{"thread"}}),
    py::method<&ops::load, Access::Shared>("load", {{"path"}}),
    py::method<&ops::dealloc, Access::Shared>("dealloc"),
    py::method<&ops::serialize_thread, Access::Shared>("serialize_thread", {{"thread"}}),
    py::method<&ops::serialize_tokenized_thread, Access::Shared>("serialize_tokenized_thread", {{"thread"}}),
    py::method<&ops::logprobs, Access::Shared>("logprobs", {{"thread"}}),
    py::method<&ops::logprobs_per_token, Access::Shared>("logprobs_per_token", {{"thread"}}),
    py::method<&ops::score, Access::Shared>("score", {{"thread"}}),
    py::method<&ops::score_last_token, Access::Shared>("score_last_token", {{"thread"}}),
    py::method<&ops::raw_logprobs, Access::Shared>("raw_logprobs", {{"tokens"}}),
    py::method<&ops::embed, Access::Shared>("embed", {{"tokens"}}),
    py::method<&ops::char_to_token_rewards, Access::Shared>("char_to_token_rewards", {{"text"}, {"char_rewards"}}),
    py::end_of_methods,
};

PyMethodDef training_methods[] = {
    VELMORA_HANDLE_METHODS(TrainingModel),
    py::method<&ops::clone_inf, Access::Shared>("clone_inf"),
    py::method<&ops::optim_step, Access::Shared>("optim_step", {{"lr"}, {"wd"}, {"max_grad_norm"}, {"skip_nan_gradients"}}),
    py::method<&ops::get_optim_step, Access::Shared>("get_optim_step"),
    py::method<&ops::set_optim_step, Access::Shared>("set_optim_step", {{"step"}}),
    py::method<&ops::save, Access::Shared>("save", {{"model_name"}, {"inference_only"}, {"draft_target", "None"}, {"num_draft_steps", "None"}}),
    py::method<&ops::inf, Access::Shared>("inf"),
    py::method<&ops::train_tangents, Access::Shared>("train_tangents", {{"tokens"}, {"image_tokens"}, {"tangents"}, {"targets"}}),
    py::method<&ops::train_language_modelling, Access::Shared>("train_language_modelling", {{"thread"}}),
    py::method<&ops::train_ppo, Access::Shared>("train_ppo", {{"thread"}, {"trajectory_logprobs"}, {"advantages"}, {"clip_range"}}),
    py::method<&ops::train_grpo, Access::Shared>("train_grpo", {{"thread"}, {"trajectory_logprobs"}, {"reference_logprobs"}, {"advantages"}, {"clip_range"}, {"kl_beta"}}),
    py::method<&ops::train_gspo, Access::Shared>("train_gspo", {{"thread"}, {"trajectory_logprobs"}, {"reference_logprobs"}, {"advantage"}, {"left_clip"}, {"right_clip"}, {"kl_beta"}}),
    py::method<&ops::train_trust_region_mse, Access::Shared>("train_trust_region_mse", {{"thread"}, {"targets"}, {"clip_center"}, {"clip_range"}}),
    py::method<&ops::train_mse_per_token, Access::Shared>("train_mse_per_token", {{"thread"}, {"targets"}}),
    py::method<&ops::train_mse, Access::Shared>("train_mse", {{"thread"}, {"target"}}),
    py::method<&ops::train_ranking, Access::Shared>("train_ranking", {{"pos_thread"}, {"neg_thread"}}),
    py::method<&ops::train_dpo, Access::Shared>("train_dpo", {{"sample_pos"}, {"sample_neg"}, {"ref_logprobs_pos"}, {"ref_logprobs_neg"}, {"beta"}}),
    py::end_of_methods,
};

#undef VELMORA_HANDLE_METHODS

PyType_Slot inference_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<InferenceModel>)},
    {Py_tp_methods, inference_methods},
    {0, nullptr},
};
PyType_Spec inference_spec = {"builtins.InferenceModel", sizeof(py::Instance<InferenceModel>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                              inference_slots};

PyType_Slot training_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<TrainingModel>)},
    {Py_tp_methods, training_methods},
    {0, nullptr},
};
PyType_Spec training_spec = {"builtins.TrainingModel", sizeof(py::Instance<TrainingModel>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, training_slots};

}  // namespace

bool register_models(PyObject* module) {
  static const TrainingModel probe{};
  if (reinterpret_cast<const char*>(&probe.model) != reinterpret_cast<const char*>(&probe))
    panic("TrainingModel does not begin with its InferenceModel part");
  for (auto [name, type] : {std::pair{"InferenceModel", py::type_object<InferenceModel>()},
                            std::pair{"TrainingModel", py::type_object<TrainingModel>()}})
    if (PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) < 0) return false;
  return true;
}

}  // namespace velmora_client

PyType_Spec* velmora::py::Class<velmora_client::InferenceModel>::spec() { return &velmora_client::inference_spec; }
PyType_Spec* velmora::py::Class<velmora_client::TrainingModel>::spec() { return &velmora_client::training_spec; }
