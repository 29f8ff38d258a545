# One library per component folder src/<name>/: a static library of its .cpp files
# (found recursively), or an INTERFACE library while the folder holds headers only.
# Every component publishes src/ as include root ("wire/binary.hpp").
#
# velmora_components(COMPONENT <name> [USES <component>...] [PACKAGES <package>...] ...)
# is the component table: one row per component, in dependency order. A component
# links exactly the components and packages (VelmoraDependencies.cmake) of its row,
# and those publicly, since its headers include theirs; the test component_includes
# (VelmoraIncludeCheck.cmake) holds its includes to the same row. A component may use
# only components of rows above its own, so the table cannot hold a cycle.
#
# Every folder under src/ needs a row: a folder without one stops the configure step.
#
# recipes is the Python layer: it is built only with VELMORA_BUILD_PYTHON, and its
# module.cpp is left out of the library because it is the extension's entry point.
#
# Sets in the caller's scope:
#   VELMORA_COMPONENT_ORDER every component folder, in table order (built or not)
#   VELMORA_LIBRARIES       every component target, in table order
#   VELMORA_CORE_LIBRARIES  the same without recipes (no Python needed to link them)
#   VELMORA_COMPONENT_TABLE a CMake file holding the table, for the include check

function(velmora_components)
  set(src "${PROJECT_SOURCE_DIR}/src")
  get_property(known GLOBAL PROPERTY VELMORA_PACKAGES)

  # The rows: COMPONENT starts one, USES and PACKAGES switch the list the next words go to.
  set(order "")
  set(into "")
  foreach(word IN LISTS ARGN)
    if(word STREQUAL "COMPONENT")
      set(into "name")
    elseif(word STREQUAL "USES" OR word STREQUAL "PACKAGES")
      if(into STREQUAL "" OR into STREQUAL "name")
        message(FATAL_ERROR "component table: ${word} before a component's name")
      endif()
      set(into "${word}")
    elseif(into STREQUAL "name")
      if(word IN_LIST order)
        message(FATAL_ERROR "component table: ${word} has two rows")
      endif()
      set(comp "${word}")
      list(APPEND order "${comp}")
      set(uses_${comp} "")
      set(packages_${comp} "")
      set(into "row")
    elseif(into STREQUAL "USES")
      if(NOT word IN_LIST order OR word STREQUAL comp)
        message(FATAL_ERROR "component table: ${comp} uses ${word}, which has no row above ${comp}")
      endif()
      list(APPEND uses_${comp} "${word}")
    elseif(into STREQUAL "PACKAGES")
      if(NOT word IN_LIST known)
        message(FATAL_ERROR "component table: ${comp} uses package ${word}, which VelmoraDependencies.cmake does not declare")
      endif()
      list(APPEND packages_${comp} "${word}")
    else()
      message(FATAL_ERROR "component table: \"${word}\" stands outside any row")
    endif()
  endforeach()

  # Listed with CONFIGURE_DEPENDS so that a folder created later re-runs configure.
  file(GLOB present CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE "${src}" "${src}/*")
  foreach(dir IN LISTS present)
    if(IS_DIRECTORY "${src}/${dir}" AND NOT dir MATCHES "^\\." AND NOT dir IN_LIST order)
      message(FATAL_ERROR "src/${dir} has no row in the component table (velmora_components, CMakeLists.txt): "
        "add one naming the components and packages it uses")
    endif()
  endforeach()

  set(built "")
  set(table "# Written by velmora_components (cmake/VelmoraComponents.cmake) from the table in CMakeLists.txt.\n")
  string(APPEND table "set(VELMORA_ORDER \"${order}\")\nset(VELMORA_PACKAGE_NAMES \"${known}\")\n")
  foreach(comp IN LISTS order)
    if(NOT IS_DIRECTORY "${src}/${comp}")
      message(FATAL_ERROR "component table: src/${comp} does not exist")
    endif()
    string(APPEND table "set(VELMORA_USES_${comp} \"${uses_${comp}}\")\n"
      "set(VELMORA_PACKAGES_${comp} \"${packages_${comp}}\")\n")
    if(comp STREQUAL "recipes" AND NOT VELMORA_BUILD_PYTHON)
      continue()
    endif()

    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${src}/${comp}/*.cpp")
    if(comp STREQUAL "recipes")
      list(REMOVE_ITEM sources "${src}/recipes/module.cpp")
    endif()

    set(target velmora_${comp})
    if(sources)
      add_library(${target} STATIC ${sources})
      set(scope PUBLIC)
    else()
      add_library(${target} INTERFACE)
      set(scope INTERFACE)
    endif()
    add_library(velmora::${comp} ALIAS ${target})
    target_include_directories(${target} ${scope} "${src}")
    list(TRANSFORM uses_${comp} PREPEND "velmora_" OUTPUT_VARIABLE uses)
    list(TRANSFORM packages_${comp} PREPEND "velmora_pkg_" OUTPUT_VARIABLE packages)
    target_link_libraries(${target} ${scope} ${uses} ${packages})
    list(APPEND built ${target})
  endforeach()

  foreach(package IN LISTS known)
    get_property(headers GLOBAL PROPERTY VELMORA_PACKAGE_HEADERS_${package})
    string(APPEND table "set(VELMORA_PACKAGE_HEADERS_${package} [==[${headers}]==])\n")
  endforeach()
  set(table_file "${PROJECT_BINARY_DIR}/velmora_component_table.cmake")
  file(CONFIGURE OUTPUT "${table_file}" CONTENT "${table}" @ONLY)

  set(core ${built})
  list(REMOVE_ITEM core velmora_recipes)
  set(VELMORA_COMPONENT_ORDER ${order} PARENT_SCOPE)
  set(VELMORA_LIBRARIES ${built} PARENT_SCOPE)
  set(VELMORA_CORE_LIBRARIES ${core} PARENT_SCOPE)
  set(VELMORA_COMPONENT_TABLE "${table_file}" PARENT_SCOPE)
endfunction()
