# Include check: the sources of a component src/<name>/ may include headers of their own
# component and of the components of its row in the component table (CMakeLists.txt), and
# third-party headers only of the packages of its row. Linking alone does not enforce
# this: every component publishes src/ as include root and the packages' headers mostly
# sit in system directories, so a stray include compiles without complaint. The check
# also reports a row naming a component, or a package with headers, that the component
# never includes, so that the table stays what the code uses.
#
# Included from CMakeLists.txt, this file registers the check as the ctest test
# `component_includes`; ctest runs it again as a script (cmake -P), reading the sources
# as they are at that moment, so no re-configure is needed after editing a source.
#
# Script arguments: -DVELMORA_SRC=<path to src> -DVELMORA_TABLE=<the table file written by
# velmora_components: VELMORA_COMPONENT_TABLE>

if(NOT CMAKE_SCRIPT_MODE_FILE)
  add_test(NAME component_includes
    COMMAND "${CMAKE_COMMAND}"
      "-DVELMORA_SRC=${PROJECT_SOURCE_DIR}/src"
      "-DVELMORA_TABLE=${VELMORA_COMPONENT_TABLE}"
      -P "${CMAKE_CURRENT_LIST_FILE}")
  # The check itself, on a tree that breaks the table in every way it knows.
  add_test(NAME component_includes_reports_breaks
    COMMAND "${CMAKE_COMMAND}" "-DVELMORA_CHECK=${CMAKE_CURRENT_LIST_FILE}"
      -P "${PROJECT_SOURCE_DIR}/tests/cmake/include_check_test.cmake")
  return()
endif()

include("${VELMORA_TABLE}")

# The component a quoted header of src/ belongs to, or "" for anything outside src/.
# Quoted includes are looked up beside the including file first.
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

# The package a header belongs to: the first declared one whose headers match, or "".
function(_velmora_package out header)
  foreach(package IN LISTS VELMORA_PACKAGE_NAMES)
    set(regex "${VELMORA_PACKAGE_HEADERS_${package}}")
    if(NOT regex STREQUAL "" AND header MATCHES "${regex}")
      set(${out} "${package}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

set(problems "")

file(GLOB present LIST_DIRECTORIES true RELATIVE "${VELMORA_SRC}" "${VELMORA_SRC}/*")
foreach(dir IN LISTS present)
  if(IS_DIRECTORY "${VELMORA_SRC}/${dir}" AND NOT dir MATCHES "^\\." AND NOT dir IN_LIST VELMORA_ORDER)
    list(APPEND problems "src/${dir}: no row in the component table")
  endif()
endforeach()

foreach(comp IN LISTS VELMORA_ORDER)
  set(uses "${VELMORA_USES_${comp}}")
  set(packages "${VELMORA_PACKAGES_${comp}}")
  set(used "")
  string(REPLACE ";" " " uses_text "${uses}")
  string(REPLACE ";" " " packages_text "${packages}")
  file(GLOB_RECURSE files "${VELMORA_SRC}/${comp}/*.cpp" "${VELMORA_SRC}/${comp}/*.hpp"
    "${VELMORA_SRC}/${comp}/*.h" "${VELMORA_SRC}/${comp}/*.inc")
  list(SORT files)
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "([\"<])([^\">]+)[\">]" _ "${line}")
      set(quoted "${CMAKE_MATCH_1}")
      set(header "${CMAKE_MATCH_2}")
      set(owner "")
      if(quoted STREQUAL "\"")
        _velmora_owner(owner "${file}" "${header}")
      endif()
      if(owner STREQUAL "")
        # Not one of ours: a package's header, or a system one (no package's).
        _velmora_package(package "${header}")
        if(package STREQUAL "")
          continue()
        endif()
        list(APPEND used "${package}")
        if(package IN_LIST packages)
          continue()
        endif()
        set(what "package ${package}, which the row of ${comp} does not name (its packages: ${packages_text})")
      else()
        list(APPEND used "${owner}")
        if(owner STREQUAL comp OR owner IN_LIST uses)
          continue()
        endif()
        set(what "component ${owner}, which the row of ${comp} does not name (it uses: ${uses_text})")
      endif()
      # Line number, for editors and CI logs that link file:line.
      file(READ "${file}" text)
      string(FIND "${text}" "${line}" at)
      string(SUBSTRING "${text}" 0 ${at} before)
      string(REGEX MATCHALL "\n" newlines "${before}")
      list(LENGTH newlines n)
      math(EXPR n "${n} + 1")
      file(RELATIVE_PATH shown "${VELMORA_SRC}/.." "${file}")
      list(APPEND problems "${shown}:${n}: includes \"${header}\" of ${what}")
    endforeach()
  endforeach()

  foreach(named IN LISTS uses packages)
    if(named IN_LIST used OR (named IN_LIST packages AND "${VELMORA_PACKAGE_HEADERS_${named}}" STREQUAL ""))
      continue()
    endif()
    list(APPEND problems "src/${comp}: its row names ${named}, whose headers it never includes")
  endforeach()
endforeach()

list(LENGTH problems count)
if(count GREATER 0)
  foreach(problem IN LISTS problems)
    message(STATUS "${problem}")
  endforeach()
  message(FATAL_ERROR "${count} difference(s) between the includes and the component table "
    "(velmora_components, CMakeLists.txt): name what a component uses in its row, or move the code "
    "to the component that owns it")
endif()
list(LENGTH VELMORA_ORDER count)
message(STATUS "includes of ${count} components follow the component table")
