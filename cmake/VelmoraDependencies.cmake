# Third-party packages. Everything a component may include is collected in the
# interface target velmora::deps, which every component links (libidn2 aside, below).

find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS headers url)
find_package(fmt CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
# IDNA for the host names of URLs: linked by the url component (CMakeLists.txt), which
# every component that parses URLs comes after.
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)

add_library(velmora_deps INTERFACE)
add_library(velmora::deps ALIAS velmora_deps)

if(VELMORA_USE_AWSLC)
  # AWS-LC installs CMake packages named "ssl" and "crypto" (targets AWS::ssl, AWS::crypto).
  set(VELMORA_AWSLC_ROOT "" CACHE PATH "Install prefix of AWS-LC")
  find_package(crypto CONFIG REQUIRED HINTS "${VELMORA_AWSLC_ROOT}" PATH_SUFFIXES lib/crypto/cmake lib64/crypto/cmake)
  find_package(ssl CONFIG REQUIRED HINTS "${VELMORA_AWSLC_ROOT}" PATH_SUFFIXES lib/ssl/cmake lib64/ssl/cmake)
  target_link_libraries(velmora_deps INTERFACE AWS::ssl AWS::crypto)
  target_compile_definitions(velmora_deps INTERFACE VELMORA_TLS_AWSLC=1)
else()
  find_package(OpenSSL 3 REQUIRED)
  target_link_libraries(velmora_deps INTERFACE OpenSSL::SSL OpenSSL::Crypto)
endif()

target_link_libraries(velmora_deps INTERFACE
  Boost::headers Boost::url fmt::fmt Threads::Threads CURL::libcurl)

# Image codecs (Debian packages, see scripts/setup.sh). stb_image and qoi are
# header-only and compiled into images; stb's shared library is not linked.
find_package(OpenEXR CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(VELMORA_IMAGE_LIBS REQUIRED IMPORTED_TARGET
  libpng16 libjpeg libgif libwebp libwebpdemux libtiff-4 libsquish)
find_path(VELMORA_STB_INCLUDE_DIR stb/stb_image.h REQUIRED)
find_path(VELMORA_QOI_INCLUDE_DIR qoi.h REQUIRED)
target_include_directories(velmora_deps SYSTEM INTERFACE "${VELMORA_STB_INCLUDE_DIR}" "${VELMORA_QOI_INCLUDE_DIR}")
target_link_libraries(velmora_deps INTERFACE PkgConfig::VELMORA_IMAGE_LIBS OpenEXR::OpenEXR ZLIB::ZLIB)

if(VELMORA_BUILD_PYTHON)
  set(_velmora_python_components Interpreter Development.Module)
  # The tests of the Python layer run in an interpreter they embed.
  if(VELMORA_BUILD_TESTS)
    list(APPEND _velmora_python_components Development.Embed)
  endif()
  find_package(Python 3.11 REQUIRED COMPONENTS ${_velmora_python_components})
endif()
