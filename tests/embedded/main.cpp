// Runs the tests inside one interpreter for the whole process. It is the
// build's interpreter started as if from its executable, so that a venv's
// packages are importable as they are for the extension.
#include <gtest/gtest.h>

#include <cstdio>

#include "recipes/py/python.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, VELMORA_PYTHON_EXECUTABLE);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    std::fprintf(stderr, "cannot start the interpreter: %s\n", status.err_msg ? status.err_msg : "?");
    return 1;
  }
  int result = RUN_ALL_TESTS();
  if (Py_FinalizeEx() < 0) result = 1;
  return result;
}
