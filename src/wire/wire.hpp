// Everything a wire type's author needs: the description vocabulary and the
// four codecs plus the debug form derived from it.
#pragma once

#include "wire/binary.hpp"
#include "wire/debug.hpp"
#include "wire/describe.hpp"
#include "wire/json_reader.hpp"
#include "wire/json_writer.hpp"
