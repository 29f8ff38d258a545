/*
 * Exposes Grade, EvalSampleInteraction, EvalSample and EvaluationArtifactBase to Python as types
 * built from PyType_Spec tables, each instance holding the C++ struct, with constructors, get/set
 * attributes and repr functions bound to it. An EvalSample holds its grades as a Python list, so
 * whatever that list contains when a sample is converted is what gets recorded. to_record checks
 * and copies the grades, strips turn weights and turns metadata into JSON, and to_json maps the
 * resulting SampleRecord onto the record_json shapes for the wire JSON writer.
 * samples_to_quenlith_json runs both steps per sample, and register_artifacts adds the four types
 * to a module.
 */
#include "recipes/artifacts.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "logging/log.hpp"
#include "recipes/py/methods.hpp"
#include "recipes/py/values.hpp"
#include "recipes/py_to_json.hpp"
#include "recipes/utils.hpp"
#include "wire/json_writer.hpp"
#include "wire/numbers.hpp"

namespace velmora_client::artifacts {
namespace {

// A Python list, the only thing `grades` can be assigned.
struct GradesList {
  // Holds the very list object that was assigned, not a copy.
  velmora::py::Ref list;
};

}  // namespace
}  // namespace velmora_client::artifacts

// The grades attribute takes a list and nothing else.
template <>
struct velmora::py::FromPython<velmora_client::artifacts::GradesList> {
  // On a non-list, sets TypeError naming the offending type and returns false.
  static bool convert(PyObject* o, const char* name, velmora_client::artifacts::GradesList& out) {
    if (!PyList_Check(o)) {
      argument_error(PyExc_TypeError, name, "'" + type_name(o) + "' object cannot be converted to 'PyList'");
      return false;
    }
    // The sample then shares the caller's list: appending to it later changes the grades the
    // sample records, unlike the list make_sample builds.
    out.list = Ref::borrow(o);
    return true;
  }
};

// ---------------------------------------------------------------------------
// The record's JSON: the shapes below, written by the JSON writer

namespace velmora_client::artifacts::record_json {

// A content fragment as the record keeps it; images as the PNG data URL that
// Python sees for the fragment (float images go as 8-bit).
struct TextPart {
  // The defaults put the kind into the written object, so a text part comes out with type text
  // beside its text.
  std::string type = "text";
  std::string text;
};
struct ImagePart {
  std::string type = "image";
  std::string url;
};
// Written as the part itself: the record's fragments carry their kind in "type".
struct Fragment : std::variant<TextPart, ImagePart> {
  using variant::variant;
};

struct Turn {
  std::string role;
  std::vector<Fragment> content;
  wire::Unit metadata;
};

// Field order matches both the WIRE_RECORD below and the positional initialisation in to_json.
struct NewInteraction {
  std::vector<Turn> turns;
  wire::Value metadata;
  // Token counts are the server's to know; a recipe's sample has none.
  wire::Unit completion_tokens_count;
  wire::Unit prompt_tokens_count;
  std::string model_key;
  std::optional<wire::Uuid> usage_id;
};

// The interaction is always a new one.
struct Interaction : std::variant<NewInteraction> {
  using variant::variant;
};

struct Sample {
  Interaction interaction;
  std::vector<Grade> grades;
  std::string dataset_key;
  std::string id;
};

}  // namespace velmora_client::artifacts::record_json

// Each WIRE_RECORD names the JSON key for every field; the second argument is the record's type
// name.
WIRE_RECORD(velmora_client::artifacts::record_json::TextPart, "TextPart", field("type", &S::type),
            field("text", &S::text));
WIRE_RECORD(velmora_client::artifacts::record_json::ImagePart, "ImagePart", field("type", &S::type),
            field("url", &S::url));
WIRE_RECORD(velmora_client::artifacts::record_json::Turn, "Turn", field("role", &S::role),
            field("content", &S::content), field("metadata", &S::metadata));
WIRE_RECORD(velmora_client::artifacts::record_json::NewInteraction, "NewInteraction", field("turns", &S::turns),
            field("metadata", &S::metadata), field("completion_tokens_count", &S::completion_tokens_count),
            field("prompt_tokens_count", &S::prompt_tokens_count), field("model_key", &S::model_key),
            field("usage_id", &S::usage_id));
// The single alternative is registered under the name New.
WIRE_ENUM(velmora_client::artifacts::record_json::Interaction, "Interaction", variant("New"));
// A non-finite value has no JSON number: it is written as null.
WIRE_RECORD(velmora_client::artifacts::Grade, "Grade", field("value", &S::value), field("grader_key", &S::grader_key),
            field("reasoning", &S::reasoning));
WIRE_RECORD(velmora_client::artifacts::record_json::Sample, "Sample", field("interaction", &S::interaction),
            field("grades", &S::grades), field("dataset_key", &S::dataset_key), field("id", &S::id));

// std::visit picks TextPart or ImagePart at run time and writes it through its own WIRE_RECORD.
template <>
struct wire::detail::JsonWrite<velmora_client::artifacts::record_json::Fragment> {
  static void write(JsonWriter& w, const velmora_client::artifacts::record_json::Fragment& f) {
    std::visit([&](const auto& part) { write_json(w, part); }, f);
  }
};

namespace velmora_client::artifacts {

namespace py = velmora::py;

namespace {

// Log target of the metadata warning in to_record.
constexpr std::string_view kTarget = "velmora_client::artifacts";

// ---------------------------------------------------------------------------
// Python surface

std::string quoted_or_none(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "None"; }

// Grade

Grade make_grade(float value, std::string grader_key, std::optional<std::string> reasoning) {
  return Grade{value, std::move(grader_key), std::move(reasoning)};
}

// A float widened to double for Python; set_grade_value narrows back, so assigning 0.1 reads back
// as 0.10000000149011612.
double grade_value(const Grade& g) { return g.value; }
void set_grade_value(Grade& g, float v) { g.value = v; }
const std::string& grader_key(const Grade& g) { return g.grader_key; }
void set_grader_key(Grade& g, std::string v) { g.grader_key = std::move(v); }
std::optional<std::string> reasoning(const Grade& g) { return g.reasoning; }
void set_reasoning(Grade& g, std::optional<std::string> v) { g.reasoning = std::move(v); }

// EvalSampleInteraction

EvalSampleInteraction make_interaction(thread::StringThreadWithMetadata thread, std::optional<std::string> source) {
  // Thread and source are moved in as given; nothing is checked.
  return EvalSampleInteraction{std::move(thread), std::move(source)};
}

// A new StringThread object on every read: changing its metadata leaves ours alone.
PyObject* interaction_thread(const EvalSampleInteraction& i) { return thread::new_string_thread_object(i.thread); }
void set_interaction_thread(EvalSampleInteraction& i, thread::StringThreadWithMetadata t) { i.thread = std::move(t); }
std::optional<std::string> source(const EvalSampleInteraction& i) { return i.source; }
void set_source(EvalSampleInteraction& i, std::optional<std::string> v) { i.source = std::move(v); }

// The thread appears through thread::debug_string, and the source quoted or as None.
std::string interaction_repr(const EvalSampleInteraction& i) {
  return "EvalSampleInteraction(thread=" + thread::debug_string(i.thread) +
         ", source=" + quoted_or_none(i.source) + ")";
}

// EvalSample

// An exception the interpreter has already set.
struct PendingError {};
// A null return tells the interpreter that the exception already set is to be raised.
PyObject* raise(PendingError) { return nullptr; }

std::expected<EvalSample, PendingError> make_sample(EvalSampleInteraction interaction, std::vector<Grade> grades,
                                                    std::string dataset_key) {
  // A list of its own with Grade objects of its own: the caller's list and
  // grades stay independent of the sample.
  py::Ref list = py::Ref::steal(py::list_of(grades.size(), [&](std::size_t i) { return py::wrap(std::move(grades[i])); }));
  // A null list means the exception is already set; the error is passed back as PendingError.
  if (!list) return std::unexpected(PendingError{});
  // Each construction gets a fresh random (version 4) UUID as its id; the constructor takes none.
  return EvalSample{std::move(interaction), std::move(list), std::move(dataset_key), thread::uuid_text(uuid_v4())};
}

PyObject* sample_interaction(const EvalSample& s) { return py::wrap(s.interaction); }
void set_sample_interaction(EvalSample& s, EvalSampleInteraction i) { s.interaction = std::move(i); }
// Without a list, a new empty one is returned on each read; it is not stored, so appending to it
// leaves the sample with no grades.
py::Ref sample_grades(const EvalSample& s) { return s.grades ? s.grades : py::Ref::steal(PyList_New(0)); }
// Only lists reach here; GradesList rejects anything else.
void set_sample_grades(EvalSample& s, GradesList g) { s.grades = std::move(g.list); }
const std::string& dataset_key(const EvalSample& s) { return s.dataset_key; }
void set_dataset_key(EvalSample& s, std::string v) { s.dataset_key = std::move(v); }
const std::string& sample_id(const EvalSample& s) { return s.id; }
void set_sample_id(EvalSample& s, std::string v) { s.id = std::move(v); }

std::string sample_repr(const EvalSample& s) {
  // grades_count is the list's current length, 0 when the sample has no list.
  return "EvalSample(id='" + s.id + "', dataset_key='" + s.dataset_key +
         "', grades_count=" + std::to_string(s.grades ? PyList_GET_SIZE(s.grades.get()) : 0) + ")";
}

// EvaluationArtifactBase

// Further keywords are accepted and dropped.
EvaluationArtifactBase make_artifact(std::string name, std::string uri, std::string id, py::Kwargs) {
  return EvaluationArtifactBase{std::move(name), std::move(uri), std::move(id)};
}

const std::string& artifact_name(const EvaluationArtifactBase& a) { return a.name; }
void set_artifact_name(EvaluationArtifactBase& a, std::string v) { a.name = std::move(v); }
const std::string& artifact_uri(const EvaluationArtifactBase& a) { return a.uri; }
void set_artifact_uri(EvaluationArtifactBase& a, std::string v) { a.uri = std::move(v); }
const std::string& artifact_id(const EvaluationArtifactBase& a) { return a.id; }
void set_artifact_id(EvaluationArtifactBase& a, std::string v) { a.id = std::move(v); }
std::string artifact_kind(const EvaluationArtifactBase&) { return "eval"; }

std::string artifact_repr(const EvaluationArtifactBase& a) {
  return "EvaluationArtifactBase(id='" + a.id + "', name='" + a.name + "', uri='" + a.uri + "')";
}

// One JSON text per sample; the first sample that fails raises ValueError and
// nothing is returned. The artifact itself is not read.
PyObject* samples_to_quenlith_json(EvaluationArtifactBase&, std::vector<EvalSample> samples) {
  // A null here means creating the list failed with an exception already set.
  py::Ref texts = py::Ref::steal(PyList_New(0));
  if (!texts) return nullptr;
  // Samples are converted in order, so the returned texts line up with the given samples.
  for (const EvalSample& sample : samples) {
    auto record = to_record(sample);
    if (!record) {
      // A control-flow error is raised again as itself; only RecipeError failures become
      // ValueError.
      if (const auto* flow = std::get_if<py::ControlFlow>(&record.error())) return py::raise(*flow);
      PyErr_SetString(PyExc_ValueError,
                      ("Failed to convert sample: " + debug_string(std::get<RecipeError>(record.error()))).c_str());
      return nullptr;
    }
    // A record that converted may still fail to serialise, for instance when to_dict fails on an
    // image fragment; that also becomes ValueError.
    auto text = to_json(*record);
    if (!text) {
      PyErr_SetString(PyExc_ValueError, ("Failed to serialize sample: " + text.error()).c_str());
      return nullptr;
    }
    py::Ref item = py::str(*text);
    // A failed str or append leaves its own exception set and returns null.
    if (!item || PyList_Append(texts.get(), item.get()) < 0) return nullptr;
  }
  // On success the list's reference is handed to the caller.
  return texts.release();
}

// ---------------------------------------------------------------------------
// Type objects

using py::Access;

// reasoning is optional and defaults to None; value and grader_key are required.
const auto grade_new =
    py::constructor<&make_grade>("Grade", {{"value"}, {"grader_key"}, {"reasoning", "None"}});

PyGetSetDef grade_attributes[] = {
    py::attribute<&grade_value, &set_grade_value>("value"),
    py::attribute<&grader_key, &set_grader_key>("grader_key"),
    py::attribute<&reasoning, &set_reasoning>("reasoning"),
    py::end_of_getters,
};

// The {0, nullptr} entry ends the slot list, as PyType_FromSpec requires.
PyType_Slot grade_slots[] = {
    grade_new.new_slot,
    grade_new.doc_slot,
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Grade>)},
    {Py_tp_getset, grade_attributes},
    {Py_tp_repr, py::repr_slot<&grade_repr>()},
    {0, nullptr},
};

// The text before the last dot, builtins, becomes the type's __module__; the instance size is that
// of py::Instance<Grade>.
PyType_Spec grade_spec = {"builtins.Grade", sizeof(py::Instance<Grade>), 0, Py_TPFLAGS_DEFAULT, grade_slots};

const auto interaction_new =
    py::constructor<&make_interaction>("EvalSampleInteraction", {{"thread"}, {"source", "None"}});

PyGetSetDef interaction_attributes[] = {
    py::attribute<&interaction_thread, &set_interaction_thread>("thread"),
    py::attribute<&source, &set_source>("source"),
    py::end_of_getters,
};

PyType_Slot interaction_slots[] = {
    interaction_new.new_slot,
    interaction_new.doc_slot,
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<EvalSampleInteraction>)},
    {Py_tp_getset, interaction_attributes},
    {Py_tp_repr, py::repr_slot<&interaction_repr>()},
    {0, nullptr},
};

PyType_Spec interaction_spec = {"builtins.EvalSampleInteraction", sizeof(py::Instance<EvalSampleInteraction>), 0,
                                Py_TPFLAGS_DEFAULT, interaction_slots};

// Three arguments only; the id comes from make_sample.
const auto sample_new =
    py::constructor<&make_sample>("EvalSample", {{"interaction"}, {"grades"}, {"dataset_key"}});

PyGetSetDef sample_attributes[] = {
    py::attribute<&sample_interaction, &set_sample_interaction>("interaction"),
    py::attribute<&sample_grades, &set_sample_grades>("grades"),
    py::attribute<&dataset_key, &set_dataset_key>("dataset_key"),
    py::attribute<&sample_id, &set_sample_id>("id"),
    py::end_of_getters,
};

PyType_Slot sample_slots[] = {
    sample_new.new_slot,
    sample_new.doc_slot,
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<EvalSample>)},
    {Py_tp_getset, sample_attributes},
    {Py_tp_repr, py::repr_slot<&sample_repr>()},
    {0, nullptr},
};

PyType_Spec sample_spec = {"builtins.EvalSample", sizeof(py::Instance<EvalSample>), 0, Py_TPFLAGS_DEFAULT,
                           sample_slots};

// The **_py_kwargs entry takes any further keywords, which make_artifact drops.
const auto artifact_new =
    py::constructor<&make_artifact>("EvaluationArtifactBase", {{"name"}, {"uri"}, {"id"}, {"**_py_kwargs"}});

PyMethodDef artifact_methods[] = {
    py::method<&samples_to_quenlith_json, Access::Exclusive>("samples_to_quenlith_json", {{"samples"}}),
    py::end_of_methods,
};

PyGetSetDef artifact_attributes[] = {
    py::attribute<&artifact_name, &set_artifact_name>("name"),
    py::attribute<&artifact_uri, &set_artifact_uri>("uri"),
    py::attribute<&artifact_id, &set_artifact_id>("id"),
    py::getter<&artifact_kind>("kind", nullptr),
    py::end_of_getters,
};

PyType_Slot artifact_slots[] = {
    artifact_new.new_slot,
    artifact_new.doc_slot,
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<EvaluationArtifactBase>)},
    {Py_tp_methods, artifact_methods},
    {Py_tp_getset, artifact_attributes},
    {Py_tp_repr, py::repr_slot<&artifact_repr>()},
    {0, nullptr},
};

PyType_Spec artifact_spec = {"builtins.EvaluationArtifactBase", sizeof(py::Instance<EvaluationArtifactBase>), 0,
                             Py_TPFLAGS_DEFAULT, artifact_slots};

template <class T>
bool add_class(PyObject* module, const char* name) {
  // PyModule_AddObjectRef adds a new reference and returns 0 on success, -1 with an exception set.
  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(py::type_object<T>())) == 0;
}

}  // namespace

// Grades are copied in list order; an item that is not a Grade, or cannot be borrowed, fails with
// the Python error captured at that point.
std::expected<SampleRecord, RecordError> to_record(const EvalSample& sample) {
  SampleRecord r;
  // The list is Python's: read it by index as it is now.
  PyObject* list = sample.grades.get();
  // The size is read again on every pass, and a null list gives no grades.
  for (Py_ssize_t i = 0; list && i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!py::receiver<Grade>(item)) return std::unexpected(RecipeError(capture_python_error()));
    // Shared access for reading; the Grade is copied out before the next item.
    auto grade = py::Borrow<Grade>::take(item, Access::Shared);
    if (!grade) return std::unexpected(RecipeError(capture_python_error()));
    r.grades.push_back(**grade);
  }

  const thread::StringThreadWithMetadata& t = sample.interaction.thread;
  r.turns = tolvasen_shared::requests::turns_without_weights(t.inner.turns);
  // Three outcomes: converted metadata is kept, a control-flow error stops the conversion, any
  // other failure is logged and the metadata stays null.
  if (!t.metadata.get()) {
    // No metadata object at all: null, as for None.
  } else if (auto metadata = py_to_json(t.metadata.get())) {
    r.metadata = std::move(*metadata);
  } else if (auto* flow = std::get_if<py::ControlFlow>(&metadata.error())) {
    return std::unexpected(std::move(*flow));
  } else {
    logging::warn(kTarget, "Metadata of sample {} has no JSON form and is recorded as null: {}", sample.id,
                  to_string(metadata.error()));
  }
  // A missing source is written as an empty model_key.
  r.model_key = sample.interaction.source.value_or("");
  r.usage_id = t.inner.uuid;
  r.dataset_key = sample.dataset_key;
  r.id = sample.id;
  return r;
}

std::expected<std::string, std::string> to_json(const SampleRecord& r) {
  // Positional: turns, metadata, the two token counts left empty, model_key, usage_id.
  record_json::NewInteraction interaction{{}, r.metadata, {}, {}, r.model_key, r.usage_id};
  for (const thread::Turn& turn : r.turns) {
    record_json::Turn& t = interaction.turns.emplace_back(record_json::Turn{turn.role, {}, {}});
    for (const thread::TurnContentFragment& f : turn.content) {
      // Text fragments are copied; any other fragment is written as the url entry of its dict
      // form, and a failing to_dict ends the whole conversion with its message.
      if (f.is_text()) {
        t.content.push_back(record_json::TextPart{.text = f.text()});
        continue;
      }
      auto dict = f.to_dict();
      if (!dict) return std::unexpected(std::move(dict.error()));
      t.content.push_back(record_json::ImagePart{.url = std::move(dict->at("url"))});
    }
  }
  // The record's grades, dataset key and id go in unchanged.
  return wire::to_json(record_json::Sample{std::move(interaction), r.grades, r.dataset_key, r.id});
}

std::string grade_repr(const Grade& g) {
  std::string out = "Grade(value=";
  wire::append_f32_plain(out, g.value);
  // reasoning shows quoted, or None when absent.
  return out + ", grader_key='" + g.grader_key + "', reasoning=" + quoted_or_none(g.reasoning) + ")";
}

bool register_artifacts(PyObject* module) {
  // && stops at the first failure; classes added before it stay on the module.
  return add_class<EvalSample>(module, "EvalSample") &&
         add_class<EvalSampleInteraction>(module, "EvalSampleInteraction") && add_class<Grade>(module, "Grade") &&
         add_class<EvaluationArtifactBase>(module, "EvaluationArtifactBase");
}

}  // namespace velmora_client::artifacts

namespace {
namespace art = velmora_client::artifacts;
}

// Each specialisation hands the binding layer the spec for its type; the specs themselves are
// reachable only in this file.
PyType_Spec* velmora::py::Class<art::Grade>::spec() { return &art::grade_spec; }
PyType_Spec* velmora::py::Class<art::EvalSampleInteraction>::spec() { return &art::interaction_spec; }
PyType_Spec* velmora::py::Class<art::EvalSample>::spec() { return &art::sample_spec; }
PyType_Spec* velmora::py::Class<art::EvaluationArtifactBase>::spec() { return &art::artifact_spec; }
