// Entry point of the extension module. The package velmora_client re-exports
// everything registered here.
#include "recipes/artifacts.hpp"
#include "recipes/client.hpp"
#include "recipes/control_plane_client.hpp"
#include "recipes/errors.hpp"
#include "recipes/model.hpp"
#include "recipes/model_builder.hpp"
#include "recipes/py/interpreter_lock.hpp"
#include "recipes/py/panic.hpp"
#include "recipes/py/python.hpp"
#include "recipes/runtime.hpp"
#include "recipes/thread_objects.hpp"
#include "recipes/timings.hpp"
#include "recipes/utils.hpp"

namespace {

constexpr long kDefaultMaxDraftSteps = 1024;

PyModuleDef velmora_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "velmora_client._velmora_client",
    .m_doc = "",
    .m_size = -1,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

PyObject* g_module = nullptr;
int64_t g_interpreter = -1;

// Models still held are released while the interpreter is still whole, so
// that Ctrl-C can end that wait; the runtimes stop only once it is gone.
void at_exit() { velmora_client::release_live_models_at_exit(); }

bool fill(PyObject* m) {
  using namespace velmora_client;
  velmora::py::install_panic_hook();
  if (!velmora::py::install_exit_gate(&at_exit, &velmora_client::Runtime::stop_all_at_exit)) return false;
  if (PyModule_AddObjectRef(m, "VelmoraError", velmora_error_type()) < 0) return false;
  // In the order the module lists its surface.
  if (!register_models(m) || !register_client(m) || !register_model_builder(m)) return false;
  if (!thread::register_threads(m)) return false;
  if (!register_get_client(m)) return false;
  if (!artifacts::register_artifacts(m)) return false;
  if (!register_timings(m) || !register_control_plane_client(m)) return false;
  if (PyModule_AddIntConstant(m, "DEFAULT_MAX_DRAFT_STEPS", kDefaultMaxDraftSteps) < 0) return false;
  return register_utils(m);
}

}  // namespace

PyMODINIT_FUNC PyInit__velmora_client() {
  const int64_t interp = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (g_module) {
    if (interp != g_interpreter) {
      PyErr_SetString(PyExc_ImportError, "velmora_client does not support sub-interpreters");
      return nullptr;
    }
    return Py_NewRef(g_module);
  }
  PyObject* m = PyModule_Create(&velmora_module);
  if (!m) return nullptr;
  if (!fill(m)) {
    Py_DECREF(m);
    return nullptr;
  }
  g_module = Py_NewRef(m);
  g_interpreter = interp;
  return m;
}
