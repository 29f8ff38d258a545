# Build switches, language level, warnings and sanitizer flags for the whole tree.

option(VELMORA_USE_AWSLC "Use AWS-LC's libssl/libcrypto instead of OpenSSL" OFF)
option(VELMORA_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VELMORA_BUILD_TESTS "Build the GoogleTest executable" OFF)
option(VELMORA_BUILD_BENCH "Build one Google Benchmark executable per bench/*.cpp" OFF)
option(VELMORA_BUILD_FUZZ "Build one libFuzzer executable per fuzz/*.cpp (clang only)" OFF)
# On in the test command's builds (scripts/test.sh), so that a new warning fails
# them; off for everyone else, whose compiler may warn where ours do not.
option(VELMORA_WERROR "Treat the project's compiler warnings as errors" OFF)

# scikit-build-core sets SKBUILD; a wheel build always needs the extension.
if(DEFINED SKBUILD)
  set(_velmora_python_default ON)
else()
  set(_velmora_python_default OFF)
endif()
option(VELMORA_BUILD_PYTHON "Build the Python extension module" ${_velmora_python_default})

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

add_compile_options(-Wall -Wextra)
# Third-party code (third_party/ada) is compiled with its warnings off, so this
# holds the project's own code only.
if(VELMORA_WERROR)
  add_compile_options(-Werror)
endif()

# libstdc++ only offers <expected> when __cpp_concepts >= 202002L. Clang implements
# everything <expected> needs from 16 on, but reports the older value before 19.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(WARNING "clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile libstdc++'s <expected>; use clang 16 or newer")
  else()
    add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
  endif()
endif()

# Clang before 17 may compute a thread-local's address once in a coroutine and
# use it again after the coroutine resumed on another thread. Asio's per-thread
# caches of coroutine frames and handler memory are reached through such an
# address from inside coroutine bodies, so a block could land in two threads'
# caches and be handed out twice. Without the caches, frames and handlers come
# from the ordinary allocator.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
endif()

# The fuzz targets always run under ASan+UBSan, so a fuzz tree is a sanitizer tree;
# its tests and fuzz targets share one build of the libraries.
if(VELMORA_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELMORA_BUILD_FUZZ needs clang (libFuzzer); configure with CXX=clang++")
  endif()
  set(VELMORA_SANITIZE ON)
endif()
if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(VELMORA_BUILD_FUZZ)
  # Coverage instrumentation for everything; only the fuzz executables link
  # libFuzzer's main. Elsewhere the sanitizer runtime's no-op hooks take the
  # coverage callbacks.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
