/*
 * Checks the Python object built from a Timings record: its repr and str, which show each duration
 * in seconds to three decimals and the rate without an exponent (whole rates without a decimal
 * point), and nine float attributes in seconds and milliseconds that read None when their field is
 * unset. A table of cases drives the first test, and every case is checked against every attribute
 * name. The second test runs Python code to show that attributes cannot be assigned, deleted or
 * added.
 */
#include "recipes/timings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python_test.hpp"

namespace {

namespace py = velmora::py;
using namespace velmora::embedded;
using shared::types::Timings;

// Whole seconds plus nanoseconds, so secs(1, 500'000) is 1.0005 s.
wire::Duration secs(std::uint64_t s, std::uint32_t nanos = 0) { return {s, nanos}; }

// The fields in the order the repr shows them.
Timings record(wire::Duration ttft_from_creation, std::optional<wire::Duration> tbt = {},
               std::optional<wire::Duration> kv_cache_allocated = {},
               std::optional<wire::Duration> ttft_from_cache_allocation = {}, std::optional<float> rate = {}) {
  // Unset optionals stay empty, and the object shows them as None.
  Timings t;
  t.ttft_from_creation = ttft_from_creation;
  t.tbt = tbt;
  t.kv_cache_allocated = kv_cache_allocated;
  t.ttft_from_cache_allocation = ttft_from_cache_allocation;
  t.spec_dec_acceptance_rate = rate;
  return t;
}

// One record to build and everything its object should show.
struct Case {
  const char* name;
  Timings record;
  const char* repr;
  // repr() of each attribute's value; attributes not listed read None.
  std::vector<std::pair<const char*, const char*>> values;
};

// Every attribute is read for every case, so a case that does not list one asserts that it reads
// None.
const char* const kAttributes[] = {
    "kv_cache_allocated_sec", "ttft_from_creation_sec", "ttft_from_cache_allocation_sec",
    "tbt_sec",                "kv_cache_allocated_ms",  "ttft_from_creation_ms",
    "ttft_from_cache_allocation_ms", "tbt_ms",          "spec_dec_acceptance_rate",
};

std::vector<Case> cases() {
  // In the largest-duration case UINT64_MAX seconds print as 18446744073709551616, one past
  // UINT64_MAX, because the double nearest 18446744073709551615.999999999 is 2^64; the ms
  // attribute is that times 1000, 1.8446744073709552e+22. In the every-value case 0.12345 s shows
  // as 0.123s.
  return {
      {"only the time to first token",
       record(secs(0, 250'000'000)),
       "Timings(ttft_from_creation=0.250s, tbt=None, kv_cache_allocated=None, ttft_from_cache_allocation=None, "
       "spec_dec_acceptance_rate=None)",
       {{"ttft_from_creation_sec", "0.25"}, {"ttft_from_creation_ms", "250.0"}}},
      // The double nearest 1.0005 lies just below it: three digits give 1.000.
      {"a tbt just under a rounding tie",
       record(secs(0), secs(1, 500'000)),
       "Timings(ttft_from_creation=0.000s, tbt=1.000s, kv_cache_allocated=None, ttft_from_cache_allocation=None, "
       "spec_dec_acceptance_rate=None)",
       {{"ttft_from_creation_sec", "0.0"}, {"ttft_from_creation_ms", "0.0"}, {"tbt_sec", "1.0005"}, {"tbt_ms", "1000.5"}}},
      {"every value",
       record(secs(2), secs(0, 20'000'000), secs(0, 123'450'000), secs(1, 500'000'000), 0.75f),
       "Timings(ttft_from_creation=2.000s, tbt=0.020s, kv_cache_allocated=0.123s, ttft_from_cache_allocation=1.500s, "
       "spec_dec_acceptance_rate=0.75)",
       {{"kv_cache_allocated_sec", "0.12345"},
        {"kv_cache_allocated_ms", "123.45"},
        {"ttft_from_creation_sec", "2.0"},
        {"ttft_from_creation_ms", "2000.0"},
        {"ttft_from_cache_allocation_sec", "1.5"},
        {"ttft_from_cache_allocation_ms", "1500.0"},
        {"tbt_sec", "0.02"},
        {"tbt_ms", "20.0"},
        {"spec_dec_acceptance_rate", "0.75"}}},
      {"a whole rate",
       record(secs(1), {}, {}, {}, 1.0f),
       "Timings(ttft_from_creation=1.000s, tbt=None, kv_cache_allocated=None, ttft_from_cache_allocation=None, "
       "spec_dec_acceptance_rate=1)",
       {{"ttft_from_creation_sec", "1.0"}, {"ttft_from_creation_ms", "1000.0"}, {"spec_dec_acceptance_rate", "1.0"}}},
      // The getter gives the f32 exactly; the repr its shortest form.
      {"a rate with no exact binary form",
       record(secs(1), {}, {}, {}, 0.1f),
       "Timings(ttft_from_creation=1.000s, tbt=None, kv_cache_allocated=None, ttft_from_cache_allocation=None, "
       "spec_dec_acceptance_rate=0.1)",
       {{"ttft_from_creation_sec", "1.0"},
        {"ttft_from_creation_ms", "1000.0"},
        {"spec_dec_acceptance_rate", "0.10000000149011612"}}},
      {"a tiny rate, written without an exponent",
       record(secs(1), {}, {}, {}, 1e-10f),
       "Timings(ttft_from_creation=1.000s, tbt=None, kv_cache_allocated=None, ttft_from_cache_allocation=None, "
       "spec_dec_acceptance_rate=0.0000000001)",
       {{"ttft_from_creation_sec", "1.0"},
        {"ttft_from_creation_ms", "1000.0"},
        {"spec_dec_acceptance_rate", "1.000000013351432e-10"}}},
      {"a zero rate",
       record(secs(1), {}, {}, {}, 0.0f),
       "Timings(ttft_from_creation=1.000s, tbt=None, kv_cache_allocated=None, ttft_from_cache_allocation=None, "
       "spec_dec_acceptance_rate=0)",
       {{"ttft_from_creation_sec", "1.0"}, {"ttft_from_creation_ms", "1000.0"}, {"spec_dec_acceptance_rate", "0.0"}}},
      {"the largest duration",
       record(secs(UINT64_MAX, 999'999'999)),
       "Timings(ttft_from_creation=18446744073709551616.000s, tbt=None, kv_cache_allocated=None, "
       "ttft_from_cache_allocation=None, spec_dec_acceptance_rate=None)",
       {{"ttft_from_creation_sec", "1.8446744073709552e+19"}, {"ttft_from_creation_ms", "1.8446744073709552e+22"}}},
  };
}

TEST(TimingsObject, AttributesAndRepr) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // An ASSERT inside the loop stops the whole test at the first case whose object cannot be
    // built.
    py::Ref t = py::Ref::steal(velmora_client::new_timings_object(c.record));
    ASSERT_TRUE(t) << take_error();
    EXPECT_EQ(repr(t.get()), c.repr);
    // str and repr must give the same text.
    py::Ref s = py::Ref::steal(PyObject_Str(t.get()));
    ASSERT_TRUE(s);
    EXPECT_STREQ(PyUnicode_AsUTF8(s.get()), c.repr);
    for (const char* name : kAttributes) {
      std::string expected = "None";
      // Names are compared as strings, since equal names need not share a pointer; the last
      // matching pair wins.
      for (const auto& [n, v] : c.values) {
        if (std::string(n) == name) expected = v;
      }
      py::Ref value = py::Ref::steal(PyObject_GetAttrString(t.get(), name));
      ASSERT_TRUE(value) << name << ": " << take_error();
      EXPECT_EQ(repr(value.get()), expected) << name;
      if (expected != "None") {
        // A set value must be an exact Python float, the f32 rate included, which reads as its
        // exact double, such as 0.10000000149011612.
        EXPECT_TRUE(PyFloat_CheckExact(value.get())) << name;
      }
    }
  }
}

TEST(TimingsObject, AttributesAreReadOnly) {
  py::Ref ns = new_namespace();
  py::Ref t = py::Ref::steal(velmora_client::new_timings_object(record(secs(1))));
  ASSERT_TRUE(t);
  // PyDict_SetItemString adds its own reference, so both t and the namespace hold the object.
  PyDict_SetItemString(ns.get(), "t", t.get());
  // Each action runs in its own function, so attempt() catches the exception in Python and reports
  // it as a string.
  exec(R"(
def attempt(action):
    try:
        action()
    except AttributeError as e:
        return 'AttributeError'
    return 'allowed'

def assign(): t.tbt_sec = 1.0
def delete(): del t.ttft_from_creation_ms
def add(): t.other = 1
)",
       ns.get());
  EXPECT_EQ(eval_repr("attempt(assign)", ns.get()), "'AttributeError'");
  EXPECT_EQ(eval_repr("attempt(delete)", ns.get()), "'AttributeError'");
  // Adding a name the type does not define fails too.
  EXPECT_EQ(eval_repr("attempt(add)", ns.get()), "'AttributeError'");
  // The failed assignment left tbt_sec as it was: None, since record(secs(1)) sets no tbt.
  EXPECT_EQ(eval_repr("t.tbt_sec", ns.get()), "None");
}

}  // namespace
