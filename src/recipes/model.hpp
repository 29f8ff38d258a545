// Model handles: InferenceModel and its subclass TrainingModel, and the
// InnerModel every handle of one spawned model shares.
//
// The model is released on the server when the last share of its InnerModel
// goes, unless dealloc released it before. Shares live only in Python objects
// and in the bodies of their coroutines, so the release always runs on a
// Python thread, which blocks (with the interpreter lock released) until the
// server answers or Ctrl-C ends the wait. No runtime task may hold a share: a
// worker would then wait for a reply its own runtime has to deliver.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "recipes/errors.hpp"
#include "recipes/model_builder.hpp"
#include "recipes/py/classes.hpp"
#include "tolvasen_shared/client.hpp"

namespace velmora_client {

class InnerModel {
 public:
  InnerModel(std::string model_tag, std::shared_ptr<ClientAndRT> client, ModelBuilder builder);
  ~InnerModel();
  InnerModel(const InnerModel&) = delete;
  InnerModel& operator=(const InnerModel&) = delete;

  // Declared so that the tag goes first, then the session share, then the builder.
  ModelBuilder builder;
  std::shared_ptr<ClientAndRT> client;
  std::string model_tag;
  std::atomic<std::uint64_t> clone_counter{0};
  // Set once, by whichever release comes first: dealloc or the last share.
  std::atomic<bool> deallocated{false};

  // True for the one caller that gets to release the model on the server.
  bool claim_release() {
    bool expected = false;
    return deallocated.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
};

struct InferenceModel {
  std::shared_ptr<InnerModel> inner;
  shared::types::request::GenerateParameters params;
  bool is_scalar = false;
};

// Its InferenceModel part comes first, so that a TrainingModel instance is
// also an InferenceModel instance (one value, one borrow flag) for the
// methods it inherits.
struct TrainingModel {
  InferenceModel model;
  std::shared_ptr<std::atomic<std::uint64_t>> optim_step_counter;

  InferenceModel inf() const { return model; }
};

// One item of a spawn's or a load's reply stream (nothing: the stream ended),
// read the way both read it: a Progress report, or the end of the work; every
// other item fails. A Result reporting a worker error fails too.
struct StreamProgress {
  bool done = false;  // a Result Ok; otherwise `progress` holds the report
  tolvasen_shared::responses::ProgressResponse progress;
};
std::expected<StreamProgress, RecipeError> read_stream_item(
    std::optional<tolvasen_shared::client::Protocol::StreamItem> item);

// At interpreter exit (from the exit hook, with the interpreter lock held):
// releases every model still held, waiting for the replies at most the
// session's close limit in all; Ctrl-C ends the wait and leaves the
// KeyboardInterrupt set. Each release not confirmed is logged.
void release_live_models_at_exit();

// The inner model of a handle of either class.
inline InnerModel& inner_of(const InferenceModel& m) { return *m.inner; }
inline InnerModel& inner_of(const TrainingModel& m) { return *m.model.inner; }

PyObject* new_inference_model(InferenceModel m);
PyObject* new_training_model(TrainingModel m);

bool register_models(PyObject* module);

}  // namespace velmora_client

template <>
struct velmora::py::Class<velmora_client::InferenceModel> {
  static PyType_Spec* spec();
};
template <>
struct velmora::py::Class<velmora_client::TrainingModel> {
  using Base = velmora_client::InferenceModel;
  static PyType_Spec* spec();
};
