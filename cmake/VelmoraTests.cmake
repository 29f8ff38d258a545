# tests/cpp/**/*.cpp form one GoogleTest executable, velmora_tests; ctest runs each
# test case as its own test.

include(GoogleTest)
find_package(GTest REQUIRED)

file(GLOB_RECURSE _velmora_test_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/cpp/*.cpp")
if(NOT _velmora_test_sources)
  message(STATUS "tests/cpp has no sources: velmora_tests not built")
  return()
endif()

add_executable(velmora_tests ${_velmora_test_sources})
target_include_directories(velmora_tests PRIVATE "${PROJECT_SOURCE_DIR}/tests/cpp")
target_compile_definitions(velmora_tests PRIVATE VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(velmora_tests PRIVATE
  ${VELMORA_CORE_LIBRARIES} GTest::gmock GTest::gtest_main)

set(_velmora_test_env "")
if(VELMORA_SANITIZE)
  list(APPEND _velmora_test_env
    "ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  # A report names functions and lines only through the llvm-symbolizer of the
  # sanitizers' own clang; without one it shows bare addresses.
  string(REGEX MATCH "^[0-9]+" _velmora_clang_major "${CMAKE_CXX_COMPILER_VERSION}")
  find_program(VELMORA_LLVM_SYMBOLIZER NAMES llvm-symbolizer-${_velmora_clang_major} llvm-symbolizer
               HINTS /usr/lib/llvm-${_velmora_clang_major}/bin)
  if(VELMORA_LLVM_SYMBOLIZER)
    list(APPEND _velmora_test_env "ASAN_SYMBOLIZER_PATH=${VELMORA_LLVM_SYMBOLIZER}")
  else()
    message(WARNING "no llvm-symbolizer for clang ${_velmora_clang_major}: sanitizer reports will show bare addresses "
                    "(scripts/setup.sh installs it)")
  endif()
endif()

# Listed when ctest runs rather than after linking, so a binary that crashes while
# listing shows up as a failed test instead of a broken build. The timeout turns a
# hang (a deadlock, a lost wake-up) into a failure.
gtest_discover_tests(velmora_tests
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
  PROPERTIES TIMEOUT 300 ENVIRONMENT "${_velmora_test_env}")

# Test-support commands in tests/support/*.cpp: one executable each, not tests
# themselves (e.g. schema_tool prints the protocol fingerprint and the schema
# documents it hashes).
file(GLOB _velmora_support_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/support/*.cpp")
foreach(_src IN LISTS _velmora_support_sources)
  get_filename_component(_name "${_src}" NAME_WE)
  add_executable(${_name} "${_src}")
  target_link_libraries(${_name} PRIVATE ${VELMORA_CORE_LIBRARIES})
endforeach()

# tests/embedded/*.cpp test the Python layer's C++ pieces that Python cannot reach
# by itself, inside an interpreter the executable embeds (its own main starts it).
# The interpreter is the build's (the venv's), so the venv's packages are there.
if(TARGET velmora_recipes)
  file(GLOB _velmora_embedded_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/embedded/*.cpp")
  if(_velmora_embedded_sources)
    add_executable(velmora_python_tests ${_velmora_embedded_sources})
    target_compile_definitions(velmora_python_tests PRIVATE VELMORA_PYTHON_EXECUTABLE="${Python_EXECUTABLE}")
    target_link_libraries(velmora_python_tests PRIVATE velmora_recipes Python::Python GTest::gtest)
    gtest_discover_tests(velmora_python_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      PROPERTIES TIMEOUT 300 ENVIRONMENT "${_velmora_test_env}")
  endif()
endif()
