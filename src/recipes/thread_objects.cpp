/*
 * Builds the Python classes StringThread and TokenizedThread over values that pair a thread with a
 * shared metadata reference, plus the conversions from those values to Python lists, tuples, dicts
 * and namedtuples. Each Python method is a free function over the wrapped value, listed in a
 * PyMethodDef table that the type specs point to. Methods that reweigh or extend a thread never
 * alter the object they are called on: they wrap a new value that holds the same metadata
 * reference. The py::Class specialisations at the end hand the specs to the binding layer, and
 * register_threads adds both type objects to a module.
 */
#include "recipes/thread_objects.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recipes/errors.hpp"
#include "recipes/py/methods.hpp"
#include "recipes/py/values.hpp"
#include "recipes/thread_loaders.hpp"

namespace velmora_client::thread {

namespace py = velmora::py;

using W = StringThreadWithMetadata;
using TW = TokenizedThreadWithMetadata;

// Each call makes a new SharedRef over None; the header asks for the interpreter lock to be held
// here.
py::SharedRef no_metadata() { return py::SharedRef(py::Ref::borrow(Py_None)); }

PyObject* new_string_thread_object(StringThreadWithMetadata thread) { return py::wrap(std::move(thread)); }
PyObject* new_tokenized_thread_object(TokenizedThreadWithMetadata thread) { return py::wrap(std::move(thread)); }

// The raw metadata pointer is passed as it stands; get_metadata below shows that it can be null.
std::string debug_string(const StringThreadWithMetadata& thread) {
  return debug_with_metadata(thread.metadata.get(), thread.inner);
}

namespace {

// EmptyThread maps to EmptyThreadError, and every other ContentError value maps to
// NonStringFragmentError.
RecipeError content_error(ContentError e) {
  if (e == ContentError::EmptyThread) return EmptyThreadError{};
  return NonStringFragmentError{};
}

using py::list_of;

// Each token id becomes a Python int, in order; the returned list is a new reference, or nullptr
// when list_of fails.
PyObject* int_list(const std::vector<wire::u32>& ids) {
  return list_of(ids.size(), [&](std::size_t i) { return PyLong_FromUnsignedLong(ids[i]); });
}

// (role, content) as an instance of a namedtuple class made for this turn
// alone, collections.namedtuple(type, "role content"); Python errors pass
// unchanged.
PyObject* named_turn(const char* type, const std::string& role, PyObject* content) {
  // The module is imported and a namedtuple class is built again on every call, so two turns of
  // one list are instances of different classes that share a name; `type` must be a valid Python
  // identifier.
  py::Ref collections = py::Ref::steal(PyImport_ImportModule("collections"));
  if (!collections) return nullptr;
  py::Ref factory = py::Ref::steal(PyObject_GetAttrString(collections.get(), "namedtuple"));
  if (!factory) return nullptr;
  // The "ss" format passes both arguments as C strings: the class name, then the field spec, which
  // names the fields role and content.
  py::Ref cls = py::Ref::steal(PyObject_CallFunction(factory.get(), "ss", type, "role content"));
  if (!cls) return nullptr;
  py::Ref role_text = py::str(role);
  if (!role_text) return nullptr;
  // Returns the new instance, or nullptr with the call's error left set; `content` is not
  // consumed.
  return PyObject_CallFunctionObjArgs(cls.get(), role_text.get(), content, nullptr);
}

PyObject* fragment_dict(const TurnContentFragment& fragment) {
  // If to_dict fails, its error text is raised as a Python error.
  auto entries = fragment.to_dict();
  if (!entries) return raise_text(entries.error());
  py::Ref dict = py::Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // "type" first, so that the dict prints the way it is usually written.
  auto put = [&](const std::string& key, const std::string& value) {
    py::Ref v = py::str(value);
    return v && PyDict_SetItemString(dict.get(), key.c_str(), v.get()) == 0;
  };
  // at() assumes to_dict always gives a "type" entry. Python dicts keep insertion order, so the
  // keys after it follow the iteration order of `entries`.
  if (!put("type", entries->at("type"))) return nullptr;
  for (const auto& [key, value] : *entries)
    if (key != "type" && !put(key, value)) return nullptr;
  // release() hands the one strong reference to the caller.
  return dict.release();
}

template <class T>
PyObject* weights_list(const T& thread) {
  // One float per turn, taken from that turn's mult; for example, turn mults 0 and 1 give [0.0,
  // 1.0].
  return list_of(thread.turns.size(), [&](std::size_t i) { return PyFloat_FromDouble(thread.turns[i].second.mult); });
}

template <class T>
std::optional<std::string> uuid_of(const T& t) {
  // A thread without a uuid gives nullopt; otherwise uuid_text formats the stored one.
  if (!t.inner.uuid) return std::nullopt;
  return uuid_text(*t.inner.uuid);
}

// ---------------------------------------------------------------------------
// Shared by both classes

template <class T>
PyObject* get_turn_weights(const T& t) {
  return weights_list(t.inner);
}
template <class T>
PyObject* all_assistant_turns(const T& t) {
  // Builds a reweighted copy of the inner thread. The new object holds the same metadata
  // reference, so a later set_metadata on either one does not affect the other.
  return py::wrap(T{t.metadata, with_weight_all_assistant_turns(t.inner)});
}
template <class T>
PyObject* last_assistant_turn(const T& t) {
  return py::wrap(T{t.metadata, with_weight_last_assistant_turn(t.inner)});
}
template <class T>
PyObject* assistant_turns_from_index(const T& t, unsigned long long start_index) {
  return py::wrap(T{t.metadata, with_weight_assistant_turns_from_index(t.inner, start_index)});
}
template <class T>
std::optional<std::string> get_uuid(const T& t) {
  return uuid_of(t);
}
template <class T>
PyObject* get_metadata(const T& t) {
  // A null metadata pointer is reported as None; Py_NewRef gives the caller its own strong
  // reference in both cases.
  PyObject* m = t.metadata.get();
  return Py_NewRef(m ? m : Py_None);
}
// Replaces this object's reference only; other copies keep theirs.
template <class T>
void set_metadata(T& t, py::Ref value) {
  t.metadata = py::SharedRef(std::move(value));
}

// ---------------------------------------------------------------------------
// StringThread

W make_string_thread(std::optional<std::vector<std::pair<std::string, std::string>>> turns,
                     py::Omittable<PyObject*> metadata) {
  // Omitted metadata becomes None. Omitted turns leave the thread empty with no weighting; given
  // turns are converted from (role, text) pairs and passed through constructor_weighting.
  W t{py::SharedRef(py::Ref::borrow(std::move(metadata).value_or(Py_None))), {}};
  if (turns) t.inner.turns = constructor_weighting(turns_from_texts(std::move(*turns)));
  return t;
}

PyObject* from_json(std::string json_str) {
  // A parse failure is raised as JsonErrorValue. The new object always gets None as its metadata.
  auto inner = string_thread_from_json(json_str);
  if (!inner) return raise(JsonErrorValue{std::move(inner.error())});
  return new_string_thread_object(W{no_metadata(), std::move(*inner)});
}

std::expected<std::string, RecipeError> to_json_text(const W& t) {
  // The serializer's error is wrapped as a wire::JsonError inside a JsonErrorValue, so Python sees
  // the same error kind as from_json.
  auto text = thread::to_json(t.inner);
  if (!text) return std::unexpected(RecipeError(JsonErrorValue{wire::JsonError{std::move(text.error())}}));
  return std::move(*text);
}

PyObject* with_turn(const W& t, Speaker speaker, std::string content) {
  // appended builds a new thread from the const one, so `t` is unchanged; the result shares t's
  // metadata reference.
  return new_string_thread_object(W{t.metadata, appended(t.inner, speaker, std::move(content))});
}
PyObject* user(const W& t, std::string content) { return with_turn(t, Speaker::User, std::move(content)); }
PyObject* assistant(const W& t, std::string content) { return with_turn(t, Speaker::Assistant, std::move(content)); }
PyObject* system(const W& t, std::string content) { return with_turn(t, Speaker::System, std::move(content)); }
PyObject* tool(const W& t, std::string content) { return with_turn(t, Speaker::Tool, std::move(content)); }

PyObject* get_messages(const W& t) {
  // Gives one (role, text) tuple per message; a null string from either field makes that entry,
  // and so list_of, fail.
  auto pairs = messages(t.inner);
  return list_of(pairs.size(), [&](std::size_t i) {
    py::Ref role = py::str(pairs[i].first), text = py::str(pairs[i].second);
    if (!role || !text) return static_cast<PyObject*>(nullptr);
    return PyTuple_Pack(2, role.get(), text.get());
  });
}

std::optional<std::string> get_completion(const W& t) { return completion(t.inner); }

std::expected<std::string, RecipeError> get_last_content(const W& t) {
  auto text = last_content(t.inner);
  // Both failure kinds become Python-visible errors through content_error.
  if (!text) return std::unexpected(content_error(text.error()));
  return std::move(*text);
}

PyObject* get_string_turns(const W& t) {
  const auto& turns = t.inner.turns;
  return list_of(turns.size(), [&](std::size_t i) -> PyObject* {
    // turn_text gives the turn's content as one string, which is wrapped in a "StringTurn"
    // namedtuple with the role.
    py::Ref content = py::str(turn_text(turns[i].first));
    if (!content) return nullptr;
    return named_turn("StringTurn", turns[i].first.role, content.get());
  });
}

PyObject* get_string_fragments(const W& t) {
  const auto& turns = t.inner.turns;
  // One (role, [fragment dicts]) tuple per turn, built by fragments_tuple below.
  return list_of(turns.size(), [&](std::size_t i) { return fragments_tuple(turns[i].first); });
}

std::string string_repr(const W& t) { return string_thread_repr(t.inner); }

// ---------------------------------------------------------------------------
// TokenizedThread

std::expected<PyObject*, RecipeError> get_tokenized_last_content(const TW& t) {
  // The last turn's token ids as a list of Python ints; an empty thread or a non-string fragment
  // is reported through content_error.
  auto ids = last_content(t.inner);
  if (!ids) return std::unexpected(content_error(ids.error()));
  return int_list(*ids);
}

PyObject* get_tokenized_turns(const TW& t) {
  const auto& turns = t.inner.turns;
  return list_of(turns.size(), [&](std::size_t i) -> PyObject* {
    // int_list returns a new reference; stealing it means the list is dropped again if named_turn
    // fails.
    py::Ref ids = py::Ref::steal(int_list(turns[i].first.tokenized.content));
    if (!ids) return nullptr;
    return named_turn("TokenizedTurn", turns[i].first.tokenized.role, ids.get());
  });
}

// The size from len_last_turn, as a Python int.
PyObject* get_len_last_turn(const TW& t) { return PyLong_FromSize_t(len_last_turn(t.inner)); }

PyObject* get_tokenized_fragments(const TW& t) {
  const auto& turns = t.inner.turns;
  // Fragments come from the text turn kept beside each turn's tokens, so they match
  // StringThread.get_fragments for the same turn.
  return list_of(turns.size(), [&](std::size_t i) { return fragments_tuple(turns[i].first.text); });
}

std::string tokenized_repr(const TW& t) { return tokenized_thread_repr(t.inner); }

// ---------------------------------------------------------------------------
// Type objects

using py::Access;

// Both constructor arguments are optional and default to None.
const auto string_thread_new =
    py::constructor<&make_string_thread>("StringThread", {{"turns", "None"}, {"metadata", "None"}});

// from_fragments and from_dataset are static; like the other methods here, they are bound to free
// functions in the anonymous namespace or thread_loaders.
PyMethodDef string_methods[] = {
    py::static_method<&from_fragments>("from_fragments", {{"raw_turns"}, {"metadata", "None"}}),
    py::static_method<&from_dataset>("from_dataset", {{"raw_turns"}, {"metadata"}}),
    py::static_method<&from_json>("from_json", {{"json_str"}}),
    py::method<&to_json_text, Access::Shared>("to_json"),
    py::method<&user, Access::Shared>("user", {{"content"}}),
    py::method<&assistant, Access::Shared>("assistant", {{"content"}}),
    py::method<&system, Access::Shared>("system", {{"content"}}),
    py::method<&tool, Access::Shared>("tool", {{"content"}}),
    py::method<&get_messages, Access::Shared>("messages"),
    py::method<&get_completion, Access::Shared>("completion"),
    py::method<&get_last_content, Access::Shared>("last_content"),
    py::method<&get_string_turns, Access::Shared>("get_turns"),
    py::method<&get_string_fragments, Access::Shared>("get_fragments"),
    py::method<&get_turn_weights<W>, Access::Shared>("get_turn_weights"),
    py::method<&all_assistant_turns<W>, Access::Shared>("with_weight_all_assistant_turns"),
    py::method<&last_assistant_turn<W>, Access::Shared>("with_weight_last_assistant_turn"),
    py::method<&assistant_turns_from_index<W>, Access::Shared>("with_weight_assistant_turns_from_index",
                                                                {{"start_index"}}),
    py::method<&get_uuid<W>, Access::Shared>("uuid"),
    py::end_of_methods,
};

PyGetSetDef string_attributes[] = {
    py::attribute<&get_metadata<W>, &set_metadata<W>>("metadata"),
    py::end_of_getters,
};

// The new and doc slots come from the constructor above; dealloc destroys the wrapped W held in
// the instance.
PyType_Slot string_slots[] = {
    string_thread_new.new_slot,
    string_thread_new.doc_slot,
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<W>)},
    {Py_tp_methods, string_methods},
    {Py_tp_getset, string_attributes},
    {Py_tp_repr, py::repr_slot<&string_repr>()},
    {0, nullptr},
};

// The instance size makes room for the wrapped value inside each Python object.
PyType_Spec string_spec = {"builtins.StringThread", sizeof(py::Instance<W>), 0, Py_TPFLAGS_DEFAULT, string_slots};

PyMethodDef tokenized_methods[] = {
    py::method<&get_tokenized_last_content, Access::Shared>("last_content"),
    py::method<&get_tokenized_turns, Access::Shared>("turns"),
    py::method<&get_len_last_turn, Access::Shared>("len_last_turn"),
    py::method<&get_tokenized_turns, Access::Shared>("get_turns"),
    py::method<&get_tokenized_fragments, Access::Shared>("get_fragments"),
    py::method<&get_turn_weights<TW>, Access::Shared>("get_turn_weights"),
    py::method<&all_assistant_turns<TW>, Access::Shared>("with_weight_all_assistant_turns"),
    py::method<&last_assistant_turn<TW>, Access::Shared>("with_weight_last_assistant_turn"),
    py::method<&assistant_turns_from_index<TW>, Access::Shared>("with_weight_assistant_turns_from_index",
                                                                 {{"start_index"}}),
    py::method<&get_uuid<TW>, Access::Shared>("uuid"),
    py::end_of_methods,
};

PyGetSetDef tokenized_attributes[] = {
    py::attribute<&get_metadata<TW>, &set_metadata<TW>>("metadata"),
    py::end_of_getters,
};

// There is no new slot. Together with Py_TPFLAGS_DISALLOW_INSTANTIATION, this makes
// TokenizedThread() fail in Python, so objects come only from new_tokenized_thread_object.
PyType_Slot tokenized_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<TW>)},
    {Py_tp_methods, tokenized_methods},
    {Py_tp_getset, tokenized_attributes},
    {Py_tp_repr, py::repr_slot<&tokenized_repr>()},
    {0, nullptr},
};

PyType_Spec tokenized_spec = {"builtins.TokenizedThread", sizeof(py::Instance<TW>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, tokenized_slots};

}  // namespace

PyObject* fragments_tuple(const Turn& turn) {
  // The role str is made first; a failing fragment dict makes list_of fail, and nullptr is
  // returned with that error.
  py::Ref role = py::str(turn.role);
  if (!role) return nullptr;
  py::Ref dicts =
      py::Ref::steal(list_of(turn.content.size(), [&](std::size_t i) { return fragment_dict(turn.content[i]); }));
  if (!dicts) return nullptr;
  return PyTuple_Pack(2, role.get(), dicts.get());
}

bool register_threads(PyObject* module) {
  // PyModule_AddObjectRef does not take the reference it is given. The && short-circuits, so if
  // adding StringThread fails, TokenizedThread is never added, and the function returns true only
  // when both were added.
  return PyModule_AddObjectRef(module, "StringThread", reinterpret_cast<PyObject*>(py::type_object<W>())) == 0 &&
         PyModule_AddObjectRef(module, "TokenizedThread", reinterpret_cast<PyObject*>(py::type_object<TW>())) == 0;
}

}  // namespace velmora_client::thread

// These two definitions link the py::Class specialisations declared in the header to the specs in
// the anonymous namespace.
PyType_Spec* velmora::py::Class<velmora_client::thread::StringThreadWithMetadata>::spec() {
  return &velmora_client::thread::string_spec;
}
PyType_Spec* velmora::py::Class<velmora_client::thread::TokenizedThreadWithMetadata>::spec() {
  return &velmora_client::thread::tokenized_spec;
}
