/*
 * Builds UUIDs from OpenSSL random bytes. Version 7 puts the current Unix milliseconds in the
 * first six bytes, and version 4 is fully random. Both set the version nibble and the variant
 * bits. register_utils exposes the text form of uuid_v7 to Python through a "utils" submodule.
 */
#include "recipes/utils.hpp"

#include <openssl/rand.h>

#include <chrono>

#include "recipes/errors.hpp"
#include "recipes/py/methods.hpp"
#include "wire/debug.hpp"

namespace velmora_client {

wire::Uuid uuid_v7() {
  wire::Uuid u;
  // RAND_bytes returns 1 only on success; any other result panics rather than returning a weak
  // UUID.
  if (RAND_bytes(u.bytes.data(), 16) != 1) panic("the random generator failed");
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Writes the low 48 bits of the timestamp big-endian: byte 0 takes bits 40–47 and byte 5 takes
  // bits 0–7.
  for (int i = 0; i < 6; ++i) u.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // The high nibble of byte 6 becomes 7, the version, and the low nibble stays random.
  u.bytes[6] = static_cast<std::uint8_t>(0x70 | (u.bytes[6] & 0x0F));
  // The top two bits of byte 8 become binary 10, the variant, and the rest stay random.
  u.bytes[8] = static_cast<std::uint8_t>(0x80 | (u.bytes[8] & 0x3F));
  return u;
}

wire::Uuid uuid_v4() {
  wire::Uuid u;
  if (RAND_bytes(u.bytes.data(), 16) != 1) panic("the random generator failed");
  u.bytes[6] = static_cast<std::uint8_t>(0x40 | (u.bytes[6] & 0x0F));
  u.bytes[8] = static_cast<std::uint8_t>(0x80 | (u.bytes[8] & 0x3F));
  return u;
}

namespace {

std::string uuid_v7_text() {
  std::string s;
  wire::debug_append_uuid(s, uuid_v7());
  return s;
}

PyMethodDef uuid_v7_def = velmora::py::function<&uuid_v7_text>("uuid_v7");

}  // namespace

// The Ref owners drop their own references; PyModule_AddObjectRef adds references of its own.
bool register_utils(PyObject* module) {
  // A plain module named "utils", reached only as an attribute of the parent.
  velmora::py::Ref utils = velmora::py::Ref::steal(PyModule_New("utils"));
  if (!utils) return false;
  velmora::py::Ref fn = velmora::py::Ref::steal(PyCFunction_NewEx(&uuid_v7_def, nullptr, nullptr));
  if (!fn || PyModule_AddObjectRef(utils.get(), "uuid_v7", fn.get()) < 0) return false;
  return PyModule_AddObjectRef(module, "utils", utils.get()) == 0;
}

}  // namespace velmora_client
