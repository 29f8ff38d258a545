// Entry point of the extension module velmora_client._velmora_client.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef velmora_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "velmora_client._velmora_client",
    .m_doc = "Client for a remote model server: model sessions over WebSocket and the "
             "HTTPS control plane.",
    .m_size = -1,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__velmora_client() {
    return PyModule_Create(&velmora_module);
}
