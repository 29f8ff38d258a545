// The Timings class: the server's timing figures of one generation, read-only.
#pragma once

#include "recipes/py/python.hpp"
#include "shared_types/generation.hpp"

namespace velmora_client {

struct Timings {
  shared::types::Timings record;
};

// A new Timings object holding `record`; nullptr with MemoryError set when
// the interpreter cannot allocate it.
PyObject* new_timings_object(shared::types::Timings record);

bool register_timings(PyObject* module);

}  // namespace velmora_client
