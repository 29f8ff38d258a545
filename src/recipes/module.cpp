// Entry point of the extension module. The package velmora_client re-exports
// everything registered here.
#include "http/thread_state.hpp"
#include "recipes/artifacts.hpp"
#include "recipes/client.hpp"
#include "recipes/control_plane_client.hpp"
#include "recipes/errors.hpp"
#include "recipes/model.hpp"
#include "recipes/model_builder.hpp"
#include "recipes/py/boundary.hpp"
#include "recipes/py/interpreter_lock.hpp"
#include "recipes/py/panic.hpp"
#include "recipes/py/python.hpp"
#include "recipes/runtime.hpp"
#include "recipes/thread_objects.hpp"
#include "recipes/timings.hpp"
#include "recipes/utils.hpp"

namespace {

constexpr long kDefaultMaxDraftSteps = 1024;

// The module object, once the main interpreter has filled it.
PyObject* g_module = nullptr;

// Models still held are released while the interpreter is still whole, so
// that Ctrl-C can end that wait; the runtimes stop only once it is gone.
void at_exit() { velmora_client::release_live_models_at_exit(); }

bool fill(PyObject* m) {
  using namespace velmora_client;
  velmora::py::install_panic_hook();
  if (!http::make_exception_state()) {
    PyErr_NoMemory();
    return false;
  }
  if (!velmora::py::install_exit_gate(&at_exit, &velmora_client::Runtime::stop_all_at_exit)) return false;
  if (PyModule_AddObjectRef(m, "VelmoraError", velmora_error_type()) < 0) return false;
  // A thread or descriptor the system refuses is the module's error too.
  velmora::py::set_system_error_class(velmora_error_type());
  // In the order the module lists its surface.
  if (!register_models(m) || !register_client(m) || !register_model_builder(m)) return false;
  if (!thread::register_threads(m)) return false;
  if (!register_get_client(m)) return false;
  if (!artifacts::register_artifacts(m)) return false;
  if (!register_timings(m) || !register_control_plane_client(m)) return false;
  if (PyModule_AddIntConstant(m, "DEFAULT_MAX_DRAFT_STEPS", kDefaultMaxDraftSteps) < 0) return false;
  return register_utils(m);
}

bool in_main_interpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

// The type objects, the exception class and the exit gate exist once per
// process and belong to the main interpreter, so every import there yields
// the one module object (after its removal from sys.modules too), and
// another interpreter gets none of it.
PyObject* create(PyObject* spec, PyModuleDef*) {
  if (g_module && in_main_interpreter()) return Py_NewRef(g_module);
  velmora::py::Ref name = velmora::py::Ref::steal(PyObject_GetAttrString(spec, "name"));
  return name ? PyModule_NewObject(name.get()) : nullptr;
}

// Runs on every import and reload, in every interpreter: CPython runs it
// afresh where a module of the older kind would be copied from the first
// interpreter's, type objects and all.
int exec(PyObject* m) {
  if (m == g_module) return 0;
  if (!in_main_interpreter()) {
    PyErr_SetString(PyExc_ImportError, "velmora_client does not support sub-interpreters");
    return -1;
  }
  if (!fill(m)) return -1;
  g_module = Py_NewRef(m);
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef velmora_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "velmora_client._velmora_client",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__velmora_client() { return PyModuleDef_Init(&velmora_module); }
