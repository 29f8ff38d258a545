// The evaluation records a recipe collects (Grade, EvalSampleInteraction,
// EvalSample, EvaluationArtifactBase) and the control plane's JSON record of
// an evaluated sample.
//
// Python objects held here (an EvalSample's grades list) are only copied and
// dropped with the interpreter lock held: these values never leave the
// calling Python thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "recipes/errors.hpp"
#include "recipes/py/args.hpp"
#include "recipes/py/classes.hpp"
#include "recipes/py/control_flow.hpp"
#include "recipes/py/python.hpp"
#include "recipes/thread_objects.hpp"
#include "wire/value.hpp"

namespace velmora_client::artifacts {

struct Grade {
  float value = 0.0f;
  std::string grader_key;
  std::optional<std::string> reasoning;
};

struct EvalSampleInteraction {
  thread::StringThreadWithMetadata thread;
  std::optional<std::string> source;
};

struct EvalSample {
  EvalSampleInteraction interaction;
  // A list, shared with Python; its items are checked only when converted.
  // Empty only once the collector has cleared the sample: it then reads as an
  // empty list.
  velmora::py::Ref grades;
  std::string dataset_key;
  std::string id;
};

struct EvaluationArtifactBase {
  std::string name;
  std::string uri;
  std::string id;
};

// What the control plane keeps of one sample. The interaction is always a
// new one: the thread's turns without their weights, the thread's metadata
// as JSON, the interaction's source as the model key and the thread's
// identifier as the usage id.
struct SampleRecord {
  std::vector<thread::Turn> turns;
  wire::Value metadata;
  std::string model_key;
  std::optional<wire::Uuid> usage_id;
  std::vector<Grade> grades;
  std::string dataset_key;
  std::string id;
};

// Why a sample has no record: its RecipeError, or control flow (a
// KeyboardInterrupt) that reading its metadata ran into, to be raised again.
struct RecordError : std::variant<RecipeError, velmora::py::ControlFlow> {
  using variant::variant;
};

// Reads a sample into its record; interpreter lock held. Fails with
// PythonError when an item of the grades list is not a Grade. Metadata that
// has no JSON form (a NaN, a __str__ that raises) becomes null: one bad
// metric must not cost a whole run its samples, so it is only logged. A
// Ctrl-C in the middle of the metadata's conversion is no such failure.
std::expected<SampleRecord, RecordError> to_record(const EvalSample& sample);

// Compact JSON with the keys in the control plane's order; grades that are
// not finite are null. Fails only when an image cannot be encoded as PNG,
// with the encoder's text.
std::expected<std::string, std::string> to_json(const SampleRecord& record);

// "Grade(value=1, grader_key='k', reasoning=None)"; texts unescaped.
std::string grade_repr(const Grade& grade);

bool register_artifacts(PyObject* module);

}  // namespace velmora_client::artifacts

template <>
struct velmora::py::Class<velmora_client::artifacts::Grade> {
  static PyType_Spec* spec();
};
template <>
struct velmora::py::Class<velmora_client::artifacts::EvalSampleInteraction> {
  static PyType_Spec* spec();
  static void held(velmora_client::artifacts::EvalSampleInteraction& i, auto&& each) { for_each_held(i.thread, each); }
};
template <>
struct velmora::py::Class<velmora_client::artifacts::EvalSample> {
  static PyType_Spec* spec();
  static void held(velmora_client::artifacts::EvalSample& s, auto&& each) {
    for_each_held(s.interaction, each);
    each(s.grades);
  }
};
template <>
struct velmora::py::Class<velmora_client::artifacts::EvaluationArtifactBase> {
  static PyType_Spec* spec();
};

// Grades, interactions and samples given as arguments are copies; a sample's
// copy shares its grades list.
template <>
inline constexpr bool velmora::py::copied_argument<velmora_client::artifacts::Grade> = true;
template <>
inline constexpr bool velmora::py::copied_argument<velmora_client::artifacts::EvalSampleInteraction> = true;
template <>
inline constexpr bool velmora::py::copied_argument<velmora_client::artifacts::EvalSample> = true;
