/*
 * Exposes one generation's server timing record to Python as a read-only Timings type.
 * new_timings_object wraps a shared::types::Timings record in an instance, and each getter reads a
 * field of that record. Every wire::Duration is turned into seconds as a double, and the
 * millisecond getters scale that same seconds value. The type spec forbids calling Timings() from
 * Python, so instances come only from new_timings_object, and register_timings puts the type
 * object on a module.
 */
#include "recipes/timings.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "recipes/py/classes.hpp"
#include "recipes/py/methods.hpp"
#include "wire/numbers.hpp"

// Declared here so that py::wrap and py::type_object can find the spec; it is defined at the
// bottom of the file, after timings_spec exists.
template <>
struct velmora::py::Class<velmora_client::Timings> {
  static PyType_Spec* spec();
};

namespace velmora_client {

namespace py = velmora::py;

namespace {

// Whole seconds plus the nanosecond part; for example secs = 2 and nanos = 500'000'000 give 2.5.
double seconds(const wire::Duration& d) {
  return static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1'000'000'000.0;
}

// An absent duration stays absent rather than turning into 0.0.
std::optional<double> seconds(const std::optional<wire::Duration>& d) {
  if (!d) return std::nullopt;
  return seconds(*d);
}

// Milliseconds from the seconds value, so that they agree with the _sec
// attributes rather than being an integer count.
std::optional<double> millis(const std::optional<wire::Duration>& d) {
  if (!d) return std::nullopt;
  return seconds(*d) * 1000.0;
}

std::optional<double> kv_cache_allocated_sec(const Timings& t) { return seconds(t.record.kv_cache_allocated); }
double ttft_from_creation_sec(const Timings& t) { return seconds(t.record.ttft_from_creation); }
std::optional<double> ttft_from_cache_allocation_sec(const Timings& t) {
  return seconds(t.record.ttft_from_cache_allocation);
}
std::optional<double> tbt_sec(const Timings& t) { return seconds(t.record.tbt); }
std::optional<double> kv_cache_allocated_ms(const Timings& t) { return millis(t.record.kv_cache_allocated); }
// ttft_from_creation is not optional, so this scales the seconds directly instead of going through
// millis; 2.5 s gives 2500.0.
double ttft_from_creation_ms(const Timings& t) { return seconds(t.record.ttft_from_creation) * 1000.0; }
std::optional<double> ttft_from_cache_allocation_ms(const Timings& t) {
  return millis(t.record.ttft_from_cache_allocation);
}
std::optional<double> tbt_ms(const Timings& t) { return millis(t.record.tbt); }
// Widens the stored f32 to double; an absent rate stays absent.
std::optional<double> spec_dec_acceptance_rate(const Timings& t) {
  if (!t.record.spec_dec_acceptance_rate) return std::nullopt;
  return static_cast<double>(*t.record.spec_dec_acceptance_rate);
}

// "%.3f" rounds the exact binary value, so 1.0005 s (stored just below) reads 1.000s.
std::string seconds_text(const std::optional<wire::Duration>& d) {
  if (!d) return "None";
  return fmt::format("{:.3f}s", seconds(*d));
}

std::string timings_repr(const Timings& t) {
  const auto& r = t.record;
  // The text stays "None" when there is no rate, and is cleared first otherwise because
  // append_f32_plain appends to the string.
  std::string rate = "None";
  if (r.spec_dec_acceptance_rate) {
    rate.clear();
    wire::append_f32_plain(rate, *r.spec_dec_acceptance_rate);
  }
  return "Timings(ttft_from_creation=" + seconds_text(r.ttft_from_creation) + ", tbt=" + seconds_text(r.tbt) +
         ", kv_cache_allocated=" + seconds_text(r.kv_cache_allocated) +
         ", ttft_from_cache_allocation=" + seconds_text(r.ttft_from_cache_allocation) +
         ", spec_dec_acceptance_rate=" + rate + ")";
}

// CPython reads the getset array up to a terminating entry, which py::end_of_getters supplies.
PyGetSetDef timings_getters[] = {
    py::getter<&kv_cache_allocated_sec>("kv_cache_allocated_sec",
                                        "Time taken to allocate KV cache in seconds (if available)"),
    py::getter<&ttft_from_creation_sec>("ttft_from_creation_sec",
                                        "Time to first token from request creation in seconds"),
    py::getter<&ttft_from_cache_allocation_sec>("ttft_from_cache_allocation_sec",
                                                "Time to first token from cache allocation in seconds (if available)"),
    py::getter<&tbt_sec>("tbt_sec", "Average time between tokens in seconds (if available)\n"
                                    "Returns None for single-token responses where TBT is not well-defined"),
    py::getter<&kv_cache_allocated_ms>("kv_cache_allocated_ms",
                                       "Time taken to allocate KV cache in milliseconds (if available)"),
    py::getter<&ttft_from_creation_ms>("ttft_from_creation_ms",
                                       "Time to first token from request creation in milliseconds"),
    py::getter<&ttft_from_cache_allocation_ms>(
        "ttft_from_cache_allocation_ms", "Time to first token from cache allocation in milliseconds (if available)"),
    py::getter<&tbt_ms>("tbt_ms", "Average time between tokens in milliseconds (if available)\n"
                                  "Returns None for single-token responses where TBT is not well-defined"),
    py::getter<&spec_dec_acceptance_rate>("spec_dec_acceptance_rate",
                                          "Speculative decoding acceptance rate (0.0 to 1.0), None if not using spec decs"),
    py::end_of_getters,
};

// PyType_FromSpec reads the slots up to the {0, nullptr} entry.
PyType_Slot timings_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Timings>)},
    {Py_tp_getset, timings_getters},
    {Py_tp_repr, py::repr_slot<&timings_repr>()},
    {Py_tp_doc, const_cast<char*>("Timing information for a request, including time to first token (TTFT)\n"
                                  "and time between tokens (TBT).")},
    {0, nullptr},
};

// The basic size is that of py::Instance<Timings>, and the item size is 0 because instances have a
// fixed size.
PyType_Spec timings_spec = {"builtins.Timings", sizeof(py::Instance<Timings>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, timings_slots};

}  // namespace

// The record is moved into the new instance.
PyObject* new_timings_object(shared::types::Timings record) { return py::wrap(Timings{std::move(record)}); }

bool register_timings(PyObject* module) {
  // PyModule_AddObjectRef does not steal the type reference; it returns 0 on success and -1 with
  // an exception set.
  return PyModule_AddObjectRef(module, "Timings", reinterpret_cast<PyObject*>(py::type_object<Timings>())) == 0;
}

}  // namespace velmora_client

PyType_Spec* velmora::py::Class<velmora_client::Timings>::spec() { return &velmora_client::timings_spec; }
