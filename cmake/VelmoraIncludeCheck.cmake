# Layering check: the sources of a component src/<name>/ may include headers of their own
# component and of the components built before it (see VelmoraComponents.cmake), nothing
# above it. The libraries alone do not enforce this: every component publishes src/ as
# include root, so a header-only include of a later component compiles without complaint.
#
# Included from CMakeLists.txt, this file registers the check as the ctest test
# `component_includes`; ctest runs it again as a script (cmake -P), reading the sources
# as they are at that moment, so no re-configure is needed after an edit.
#
# Script arguments: -DVELMORA_SRC=<path to src> -DVELMORA_ORDER=<components in build order,
# comma-separated: VELMORA_COMPONENT_ORDER from velmora_add_components>

if(NOT CMAKE_SCRIPT_MODE_FILE)
  string(REPLACE ";" "," _velmora_order "${VELMORA_COMPONENT_ORDER}")
  add_test(NAME component_includes
    COMMAND "${CMAKE_COMMAND}"
      "-DVELMORA_SRC=${PROJECT_SOURCE_DIR}/src"
      "-DVELMORA_ORDER=${_velmora_order}"
      -P "${CMAKE_CURRENT_LIST_FILE}")
  return()
endif()

string(REPLACE "," ";" order "${VELMORA_ORDER}")

# The component a header of src/ belongs to, or "" for anything outside src/ (system and
# third-party headers). Quoted includes are looked up beside the including file first.
function(_velmora_owner out file header)
  set(owner "")
  get_filename_component(dir "${file}" DIRECTORY)
  if(EXISTS "${dir}/${header}")
    get_filename_component(path "${dir}/${header}" ABSOLUTE)
  elseif(EXISTS "${VELMORA_SRC}/${header}")
    get_filename_component(path "${VELMORA_SRC}/${header}" ABSOLUTE)
  else()
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH rel "${VELMORA_SRC}" "${path}")
  if(rel MATCHES "^([^/.][^/]*)/")
    set(owner "${CMAKE_MATCH_1}")
  endif()
  set(${out} "${owner}" PARENT_SCOPE)
endfunction()

set(problems 0)
set(allowed "")
foreach(comp IN LISTS order)
  list(APPEND allowed "${comp}")
  string(REPLACE ";" ", " allowed_text "${allowed}")
  file(GLOB_RECURSE files "${VELMORA_SRC}/${comp}/*.cpp" "${VELMORA_SRC}/${comp}/*.hpp"
    "${VELMORA_SRC}/${comp}/*.h" "${VELMORA_SRC}/${comp}/*.inc")
  list(SORT files)
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "[\"<]([^\">]+)[\">]" _ "${line}")
      set(header "${CMAKE_MATCH_1}")
      _velmora_owner(owner "${file}" "${header}")
      if(owner STREQUAL "" OR owner IN_LIST allowed)
        continue()
      endif()
      # Line number, for editors and CI logs that link file:line.
      file(READ "${file}" text)
      string(FIND "${text}" "${line}" at)
      string(SUBSTRING "${text}" 0 ${at} before)
      string(REGEX MATCHALL "\n" newlines "${before}")
      list(LENGTH newlines n)
      math(EXPR n "${n} + 1")
      file(RELATIVE_PATH shown "${VELMORA_SRC}/.." "${file}")
      message(STATUS "${shown}:${n}: includes \"${header}\" of component ${owner}, built after ${comp}; "
        "${comp} may include only ${allowed_text} (itself and what comes before it in VELMORA_COMPONENTS, CMakeLists.txt)")
      math(EXPR problems "${problems} + 1")
    endforeach()
  endforeach()
endforeach()

if(problems GREATER 0)
  message(FATAL_ERROR "${problems} include(s) reach a component built later; move the code to the component that owns it or reorder VELMORA_COMPONENTS")
endif()
list(LENGTH order count)
message(STATUS "includes of ${count} components follow their order: ${order}")
