/*
 * Exercises velmora_client::py_to_json against Python values built in a fresh namespace for each
 * test. The fixture runs kSetup into that namespace. convert evaluates an expression there,
 * renders the result or the error as text, and flags any exception left pending. check compares a
 * list of cases against that text. The cases cover integer ranges, scalars, containers and dict
 * keys, str fallback, containers changed mid-conversion, cycles and depth, control-flow
 * exceptions, and NumPy scalars.
 */
#include "recipes/py_to_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "python_test.hpp"
#include "wire/value.hpp"

namespace {

namespace py = velmora::py;
using namespace velmora::embedded;

// Objects the cases build on. A few of them run Python code in the middle of
// a conversion, the way a recipe's own classes may.
constexpr const char kSetup[] = R"(
import collections
from decimal import Decimal

class Index:
    def __init__(self, n): self.n = n
    def __index__(self): return self.n

class FloatOnly:
    def __float__(self): return 2.5

class BadIndex:
    def __index__(self): raise ValueError('no index')
    def __str__(self): return 'bad index'

class BadFloat:
    def __float__(self): raise ValueError('no float')
    def __str__(self): return 'bad float'

class Text:
    def __init__(self, text): self.text = text
    def __str__(self): return self.text

class Boom:
    def __str__(self): raise ValueError('boom')

class StrSub(str): pass
class ListSub(list): pass
class TupleSub(tuple): pass

class bool_:
    # Named like NumPy's boolean, but not from numpy: no boolean for it.
    def __bool__(self): return True
    def __str__(self): return 'not numpy'

class Grows:
    def __init__(self, d): self.d = d
    def __str__(self):
        self.d['added'] = 1
        return 'grows'

def growing():
    d = {}
    d[Grows(d)] = 1
    return d

class Rekeys:
    def __init__(self, d): self.d = d
    def __str__(self):
        del self.d[self]
        self.d['other'] = 1
        return 'rekeys'

def rekeyed():
    d = {}
    d[Rekeys(d)] = 1
    return d

class Empties:
    def __init__(self, l): self.l = l
    def __str__(self):
        self.l.clear()
        return 'emptied'

def shrinking():
    # The nested dict's only other reference goes with the clear().
    l = []
    l += [Empties(l), {'k': [1, 2]}]
    return l

def selfish_list():
    l = [1]
    l.append(l)
    return l

def selfish_dict():
    d = {}
    d['d'] = d
    return d

def deep(n):
    v = []
    for _ in range(n):
        v = [v]
    return v

# Control flow out of the object's own code, at each place that runs it: the
# test sets STOP before each conversion.
class IndexStops:
    def __index__(self): raise STOP
    def __str__(self): return 'index stops'

class FloatStops:
    def __float__(self): raise STOP
    def __str__(self): return 'float stops'

class StrStops:
    def __str__(self): raise STOP

class ModuleStops(type):
    def __getattribute__(cls, name):
        if name == '__module__': raise STOP
        return type.__getattribute__(cls, name)

NamedLikeNumPysBool = ModuleStops('bool_', (), {})

class Stop(BaseException): pass
)";

struct Case {
  const char* expr;
  std::string json;  // the rendered value, or "error: " and the error's text
};

// Evaluation failures get their own "cannot evaluate: " prefix, so a broken case expression shows
// up as a mismatch instead of passing for a conversion error.
std::string convert(const char* expr, PyObject* ns) {
  py::Ref o = eval(expr, ns);
  if (!o) return "cannot evaluate: " + take_error();
  auto v = velmora_client::py_to_json(o.get());
  std::string out = v ? wire::to_text(*v) : "error: " + velmora_client::to_string(v.error());
  // Neither outcome may leave an exception behind for the caller to trip on.
  if (PyErr_Occurred()) out += " (with a pending " + take_error() + ")";
  return out;
}

void check(const std::vector<Case>& cases, PyObject* ns) {
  for (const auto& c : cases) EXPECT_EQ(convert(c.expr, ns), c.json) << c.expr;
}

class PyToJson : public ::testing::Test {
 protected:
  // Each test gets a new namespace with kSetup run into it. Interpreter-wide state such as the
  // recursion limit is not reset, which is why the depth test restores it itself.
  void SetUp() override { exec(kSetup, ns.get()); }
  py::Ref ns = new_namespace();
};

// Every non-finite number, whether float, Decimal or NumPy, fails with this same text.
constexpr const char kNan[] = "error: Python error: ValueError: NaN/Inf not valid in JSON";

// Integers stay exact from -2**63 up to 2**64 - 1, and one step past either end becomes a float.
// An object with __index__ converts as its integer, and one with only __float__ as its float. One
// whose __index__ or __float__ raises an Exception falls back to its str text.
TEST_F(PyToJson, Scalars) {
  check({
            {"None", "null"},
            {"True", "true"},
            {"False", "false"},
            {"0", "0"},
            {"-5", "-5"},
            {"2**63 - 1", "9223372036854775807"},
            {"-2**63", "-9223372036854775808"},
            {"2**63", "9223372036854775808"},
            {"2**64 - 1", "18446744073709551615"},
            {"2**64", "18446744073709551616.0"},
            {"-2**63 - 1", "-9223372036854775808.0"},
            {"1.0", "1.0"},
            {"-0.0", "-0.0"},
            {"2.5", "2.5"},
            {"Index(7)", "7"},
            {"Index(-7)", "-7"},
            {"Index(2**64 - 1)", "18446744073709551615"},
            {"FloatOnly()", "2.5"},
            {"BadIndex()", "\"bad index\""},
            {"BadFloat()", "\"bad float\""},
            {"Decimal('1.5')", "1.5"},
            {"'1.5'", "\"1.5\""},
            {"'h\\u00e9llo \"q\"'", "\"h\xC3\xA9llo \\\"q\\\"\""},
            {"StrSub('sub')", "\"sub\""},
            {"float('nan')", kNan},
            {"float('inf')", kNan},
            {"-float('inf')", kNan},
            {"Decimal('NaN')", kNan},
        },
        ns.get());
}

TEST_F(PyToJson, IntegersTooLargeForADoubleBecomeTheirDigits) {
  // 10**400 overflows a double, so it becomes a JSON string of its 401 digits.
  EXPECT_EQ(convert("10**400", ns.get()), "\"1" + std::string(400, '0') + "\"");
}

// Keys become text, and keys with the same text keep the later entry: {1: 'x', '1': 'y'} gives
// "y", and the reverse order gives "x". Tuple, None, float and bool keys use their str form. List
// and tuple subclasses become arrays. A nested NaN still fails the whole conversion.
TEST_F(PyToJson, Containers) {
  check({
            {"{'b': 1, 'a': 2}", R"({"a":2,"b":1})"},
            {"{1: 'x', '1': 'y'}", R"({"1":"y"})"},
            {"{'1': 'y', 1: 'x'}", R"({"1":"x"})"},
            {"{None: 1, (1, 2): 2, 1.5: 3, True: 4}", R"j({"(1, 2)":2,"1.5":3,"None":1,"True":4})j"},
            {"{Text('t'): 1}", R"({"t":1})"},
            {"(1, [2, 3])", "[1,[2,3]]"},
            {"[None, True, 1.0, 'a', {'k': ()}]", R"([null,true,1.0,"a",{"k":[]}])"},
            {"{}", "{}"},
            {"[]", "[]"},
            {"collections.OrderedDict([('z', 1), ('y', 2)])", R"({"y":2,"z":1})"},
            {"ListSub([1])", "[1]"},
            {"TupleSub((1,))", "[1]"},
            {"{'a': [1, {'b': (float('nan'),)}]}", kNan},
        },
        ns.get());
}

// Sets, bytes and other objects become their str text. A __str__ that raises, on a value or a key,
// fails the conversion, and so does a lone surrogate that cannot be encoded as UTF-8. bool_ shows
// that a class merely named like NumPy's boolean gets no boolean.
TEST_F(PyToJson, EverythingElseIsItsStrText) {
  check({
            {"{1, 2}", R"("{1, 2}")"},
            {"b'ab'", R"("b'ab'")"},
            {"Text('plain')", R"("plain")"},
            {"bool_()", R"("not numpy")"},
            {"[Boom()]", "error: Python error: ValueError: boom"},
            {"{Boom(): 1}", "error: Python error: ValueError: boom"},
            {"'\\ud800'",
             "error: Python error: UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: "
             "surrogates not allowed"},
            {"{'\\ud800': 1}",
             "error: Python error: UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: "
             "surrogates not allowed"},
        },
        ns.get());
}

// A key's __str__ that changes the dict being read, or a list being read.
TEST_F(PyToJson, ContainersChangedDuringTheConversion) {
  // A key's __str__ that adds a key or replaces keys fails with a plain error rather than a Python
  // one, also when the dict sits inside a list. shrinking() clears its list while it is being
  // read, and the result keeps only the item already converted.
  check({
            {"growing()", "error: dictionary changed size during iteration"},
            {"rekeyed()", "error: dictionary keys changed during iteration"},
            {"[growing()]", "error: dictionary changed size during iteration"},
            {"shrinking()", R"(["emptied"])"},
        },
        ns.get());
}

// Whatever the recursion limit: a recipe may raise it past what the C stack
// holds.
TEST_F(PyToJson, CyclesAndNestingBeyondAFixedDepthRaise) {
  const std::string circular = "error: Python error: ValueError: Circular reference detected";
  const std::string too_deep =
      "error: Python error: RecursionError: maximum recursion depth exceeded while converting a Python object to JSON";
  exec("import sys\nprevious_limit = sys.getrecursionlimit()\n", ns.get());
  // The depth bound must hold whether the limit sits below it or far above it.
  for (const char* limit : {"100", "1000000"}) {
    exec((std::string("sys.setrecursionlimit(") + limit + ")\n").c_str(), ns.get());
    // deep(999) nests 1000 lists and converts, while deep(1000) nests 1001 and fails under either
    // limit. A list reached twice without a cycle converts both times.
    check({
              {"selfish_list()", circular},
              {"selfish_dict()", circular},
              {"{'k': (selfish_list(),)}", circular},
              {"(lambda s: [s, {'k': (s, s)}])([1])", R"([[1],{"k":[[1],[1]]}])"},  // shared, not cyclic
              {"deep(999)", std::string(1000, '[') + std::string(1000, ']')},
              {"deep(1000)", too_deep},
              {"deep(300000)", too_deep},
          },
          ns.get());
  }
  // The recursion limit is interpreter-wide, so it is put back for the tests that follow.
  exec("sys.setrecursionlimit(previous_limit)\n", ns.get());
}

// A KeyboardInterrupt, SystemExit or any other exception that is not an
// Exception ends the conversion and comes back as the very object raised,
// with nothing left pending: never captured, never a silent failed attempt.
TEST_F(PyToJson, ControlFlowComesBackAsItIs) {
  // Each of these is a BaseException but not an Exception. Stop is defined in kSetup.
  const char* const stops[] = {"KeyboardInterrupt('c')", "SystemExit(3)", "GeneratorExit()", "Stop()"};
  // Each object raises STOP from a different hook: __index__, __float__, __str__, or the class's
  // __module__ lookup. Each hook is tried on its own, nested in containers, or as a key.
  const char* const objects[] = {
      "IndexStops()",
      "FloatStops()",
      "StrStops()",
      "NamedLikeNumPysBool()",
      "[1, {'k': (2, IndexStops())}]",
      "{'a': FloatStops()}",
      "{StrStops(): 1}",
      "(StrStops(),)",
  };
  for (const char* stop : stops) {
    exec((std::string("STOP = ") + stop + "\n").c_str(), ns.get());
    // A borrowed reference, kept alive by the namespace until STOP is rebound, and compared by
    // identity below.
    PyObject* raised = PyDict_GetItemString(ns.get(), "STOP");
    for (const char* expr : objects) {
      py::Ref o = eval(expr, ns.get());
      ASSERT_TRUE(o) << expr << ": " << take_error();
      auto v = velmora_client::py_to_json(o.get());
      EXPECT_FALSE(PyErr_Occurred()) << stop << " in " << expr << ": " << take_error();
      ASSERT_FALSE(v) << stop << " in " << expr;
      // The failure must be the ControlFlow alternative holding the very object raised, not a
      // wrapped Python error.
      const auto* flow = std::get_if<py::ControlFlow>(&v.error());
      ASSERT_NE(flow, nullptr) << stop << " in " << expr << ": " << velmora_client::to_string(v.error());
      EXPECT_EQ(flow->exception.get(), raised) << stop << " in " << expr;
    }
  }
}

TEST_F(PyToJson, NumPyScalars) {
  exec("try:\n    import numpy as np\nexcept ImportError:\n    np = None\n", ns.get());
  // Skips when the import failed and np was bound to None.
  if (repr(PyDict_GetItemString(ns.get(), "np")) == "None") GTEST_SKIP() << "numpy is not installed";
  // NumPy integers and floats convert as numbers, and np.bool_ as a JSON boolean. An array falls
  // back to its str text.
  check({
            {"np.int64(-3)", "-3"},
            {"np.uint64(2**64 - 1)", "18446744073709551615"},
            {"np.int8(5)", "5"},
            {"np.float64(1.5)", "1.5"},
            {"np.float32(0.5)", "0.5"},
            {"np.bool_(True)", "true"},
            {"np.bool_(False)", "false"},
            {"{'k': [np.bool_(True), np.int64(1)]}", R"({"k":[true,1]})"},
            {"np.float64('nan')", kNan},
            {"np.array([1, 2])", R"("[1 2]")"},
        },
        ns.get());
}

}  // namespace
