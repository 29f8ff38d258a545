// The awaitable loaders of StringThread: threads built from plain Python data
// whose turns may name images (a web address, a data URL or a file path).
//
//   from_fragments(raw_turns, metadata=None)   [(role, [fragment dict]), ...]
//   from_dataset(raw_turns, metadata)          [(role, str or [fragment dict]), ...]
//
// The arguments are converted at the call (a wrong shape is a TypeError
// there); the body runs when the coroutine is driven. Files and data URLs are
// read on the event loop's thread; web images are fetched on workers of their
// own and the coroutine waits for them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "recipes/py/args.hpp"
#include "recipes/py/python.hpp"

namespace velmora_client::thread {

// A fragment dict: every key and value a str.
using FragmentDict = std::map<std::string, std::string>;

PyObject* from_fragments(std::vector<std::pair<std::string, std::vector<FragmentDict>>> raw_turns,
                         velmora::py::Omittable<PyObject*> metadata);

// Contents are classified when the coroutine first runs, not at the call.
PyObject* from_dataset(std::vector<std::pair<std::string, velmora::py::Ref>> raw_turns, PyObject* metadata);

}  // namespace velmora_client::thread
