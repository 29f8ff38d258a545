# Third-party packages. Each one becomes a named package, the target velmora_pkg_<name>,
# which the component table (CMakeLists.txt) names: a component links only the packages
# of its row. A package also says which headers are its own, so that the test
# component_includes (VelmoraIncludeCheck.cmake) can hold a component's includes of
# third-party headers to its row as well.

# velmora_package(<name> [HEADERS <regex>] [TARGETS <target>...] [INCLUDES <dir>...])
#   HEADERS   the package's headers, as a regex over the text between <> of an include;
#             a header matching the regex of several packages belongs to the first one
#             declared. A package without HEADERS (Threads) is never checked.
#   TARGETS   the imported targets it links; INCLUDES extra include directories.
# A package whose targets do not exist in this build (Python in a build without the
# extension) still declares its headers, so the check knows them.
function(velmora_package name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "HEADERS" "TARGETS;INCLUDES")
  set_property(GLOBAL APPEND PROPERTY VELMORA_PACKAGES "${name}")
  set_property(GLOBAL PROPERTY VELMORA_PACKAGE_HEADERS_${name} "${arg_HEADERS}")
  foreach(target IN LISTS arg_TARGETS)
    if(NOT TARGET ${target})
      return()
    endif()
  endforeach()
  add_library(velmora_pkg_${name} INTERFACE)
  target_link_libraries(velmora_pkg_${name} INTERFACE ${arg_TARGETS})
  if(arg_INCLUDES)
    target_include_directories(velmora_pkg_${name} SYSTEM INTERFACE ${arg_INCLUDES})
  endif()
endfunction()

find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS headers url)
find_package(fmt CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)

# std::thread and Asio's locks; no header of its own.
velmora_package(threads TARGETS Threads::Threads)
velmora_package(fmt HEADERS "^fmt/" TARGETS fmt::fmt)

# Before boost: the TLS streams of Asio and Beast are OpenSSL's, and so is their link.
set(_velmora_tls_headers "^(openssl/|boost/asio/ssl|boost/beast/ssl|boost/beast/websocket/ssl)")
if(VELMORA_USE_AWSLC)
  # AWS-LC installs CMake packages named "ssl" and "crypto" (targets AWS::ssl, AWS::crypto).
  set(VELMORA_AWSLC_ROOT "" CACHE PATH "Install prefix of AWS-LC")
  find_package(crypto CONFIG REQUIRED HINTS "${VELMORA_AWSLC_ROOT}" PATH_SUFFIXES lib/crypto/cmake lib64/crypto/cmake)
  find_package(ssl CONFIG REQUIRED HINTS "${VELMORA_AWSLC_ROOT}" PATH_SUFFIXES lib/ssl/cmake lib64/ssl/cmake)
  velmora_package(openssl HEADERS "${_velmora_tls_headers}" TARGETS AWS::ssl AWS::crypto)
  target_compile_definitions(velmora_pkg_openssl INTERFACE VELMORA_TLS_AWSLC=1)
else()
  find_package(OpenSSL 3 REQUIRED)
  velmora_package(openssl HEADERS "${_velmora_tls_headers}" TARGETS OpenSSL::SSL OpenSSL::Crypto)
endif()

# Before boost: Boost.URL is the one compiled Boost library, the rest is headers only.
velmora_package(boost_url HEADERS "^boost/url" TARGETS Boost::url)
velmora_package(boost HEADERS "^boost/" TARGETS Boost::headers)
velmora_package(curl HEADERS "^curl/" TARGETS CURL::libcurl)

# ada, the URL Standard's parser, kept in third_party/ada (its README gives the release
# and where it comes from); built here as a small library of its own. Its URL patterns
# are not used, and left out.
add_library(velmora_ada STATIC "${PROJECT_SOURCE_DIR}/third_party/ada/ada.cpp")
target_include_directories(velmora_ada SYSTEM PUBLIC "${PROJECT_SOURCE_DIR}/third_party/ada")
target_compile_definitions(velmora_ada PUBLIC ADA_INCLUDE_URL_PATTERN=0)
target_compile_options(velmora_ada PRIVATE -w)
velmora_package(ada HEADERS "^ada\\.h$" TARGETS velmora_ada)

# Image codecs (Debian packages, see scripts/setup.sh). stb_image and qoi are
# header-only and compiled into images; stb's shared library is not linked.
find_package(OpenEXR CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(VELMORA_PNG REQUIRED IMPORTED_TARGET libpng16)
pkg_check_modules(VELMORA_JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(VELMORA_GIF REQUIRED IMPORTED_TARGET libgif)
pkg_check_modules(VELMORA_WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
pkg_check_modules(VELMORA_TIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(VELMORA_SQUISH REQUIRED IMPORTED_TARGET libsquish)
find_path(VELMORA_STB_INCLUDE_DIR stb/stb_image.h REQUIRED)
find_path(VELMORA_QOI_INCLUDE_DIR qoi.h REQUIRED)
velmora_package(png HEADERS "^png\\.h$" TARGETS PkgConfig::VELMORA_PNG)
velmora_package(jpeg HEADERS "^(jpeglib|jerror)\\.h$" TARGETS PkgConfig::VELMORA_JPEG)
velmora_package(gif HEADERS "^gif_lib\\.h$" TARGETS PkgConfig::VELMORA_GIF)
velmora_package(webp HEADERS "^webp/" TARGETS PkgConfig::VELMORA_WEBP)
velmora_package(tiff HEADERS "^tiffio?\\.h$" TARGETS PkgConfig::VELMORA_TIFF)
velmora_package(squish HEADERS "^squish\\.h$" TARGETS PkgConfig::VELMORA_SQUISH)
velmora_package(openexr HEADERS "^(OpenEXR|Imath)/" TARGETS OpenEXR::OpenEXR)
velmora_package(zlib HEADERS "^zlib\\.h$" TARGETS ZLIB::ZLIB)
velmora_package(stb HEADERS "^stb/" INCLUDES "${VELMORA_STB_INCLUDE_DIR}")
velmora_package(qoi HEADERS "^qoi\\.h$" INCLUDES "${VELMORA_QOI_INCLUDE_DIR}")

if(VELMORA_BUILD_PYTHON)
  set(_velmora_python_components Interpreter Development.Module)
  # The tests of the Python layer run in an interpreter they embed.
  if(VELMORA_BUILD_TESTS)
    list(APPEND _velmora_python_components Development.Embed)
  endif()
  find_package(Python 3.11 REQUIRED COMPONENTS ${_velmora_python_components})
endif()
velmora_package(python HEADERS "^Python\\.h$" TARGETS Python::Module)
