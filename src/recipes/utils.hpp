#pragma once

#include "recipes/py/python.hpp"
#include "wire/describe.hpp"

namespace velmora_client {

// A time-ordered UUID (version 7): 48 bits of Unix milliseconds, then randomness.
wire::Uuid uuid_v7();

// A random UUID (version 4).
wire::Uuid uuid_v4();

bool register_utils(PyObject* module);

}  // namespace velmora_client
