// The Python classes StringThread and TokenizedThread: a thread value (thread.hpp)
// with a free `metadata` object that every copy shares.
//
// Copies of these values may be made and dropped on any thread: the metadata
// is a py::SharedRef, so moving a thread into work a runtime carries out is
// safe, and the last copy's release of the metadata waits for the
// interpreter lock when it happens elsewhere.
#pragma once

#include <string>

#include "recipes/py/args.hpp"
#include "recipes/py/classes.hpp"
#include "recipes/py/python.hpp"
#include "recipes/py/shared_ref.hpp"
#include "recipes/thread.hpp"

namespace velmora_client::thread {

struct StringThreadWithMetadata {
  velmora::py::SharedRef metadata;  // Python's None when none was given
  StringThread inner;
};

struct TokenizedThreadWithMetadata {
  velmora::py::SharedRef metadata;
  TokenizedThread inner;
};

// None as metadata; interpreter lock held.
velmora::py::SharedRef no_metadata();

// New objects of the classes; nullptr with the error set when the
// interpreter cannot allocate them (the value is then dropped).
PyObject* new_string_thread_object(StringThreadWithMetadata thread);
PyObject* new_tokenized_thread_object(TokenizedThreadWithMetadata thread);

// StringThreadWithMetadata { metadata: Py(0x..), inner: StringThread { .. } }
std::string debug_string(const StringThreadWithMetadata& thread);

// (role, [fragment dicts]) as get_fragments shows one turn: {"type": "text",
// "text": ..} or {"type": "image", "url": <PNG data URL>}.
PyObject* fragments_tuple(const Turn& turn);

bool register_threads(PyObject* module);

}  // namespace velmora_client::thread

template <>
struct velmora::py::Class<velmora_client::thread::StringThreadWithMetadata> {
  static PyType_Spec* spec();
  static void held(velmora_client::thread::StringThreadWithMetadata& t, auto&& each) { each(t.metadata); }
};
template <>
struct velmora::py::Class<velmora_client::thread::TokenizedThreadWithMetadata> {
  static PyType_Spec* spec();
  static void held(velmora_client::thread::TokenizedThreadWithMetadata& t, auto&& each) { each(t.metadata); }
};

// Thread arguments are copies that share the metadata object.
template <>
inline constexpr bool velmora::py::copied_argument<velmora_client::thread::StringThreadWithMetadata> = true;
template <>
inline constexpr bool velmora::py::copied_argument<velmora_client::thread::TokenizedThreadWithMetadata> = true;
