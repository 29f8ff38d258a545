# One library per component folder src/<name>/: a static library of its .cpp files
# (found recursively), or an INTERFACE library while the folder holds headers only.
# Every component publishes src/ as include root ("wire/binary.hpp") and links all
# components listed before it; the test component_includes (VelmoraIncludeCheck.cmake)
# keeps its includes to the same order.
#
# A folder under src/ that is not in the list is built too, ahead of the listed ones (new
# folders tend to be small utilities that others use); add it to the list to give it its
# place in the order.
#
# recipes is the Python layer: it is built only with VELMORA_BUILD_PYTHON, and its
# module.cpp is left out of the library because it is the extension's entry point.
#
# Sets in the caller's scope:
#   VELMORA_COMPONENT_ORDER every component folder, in build order (built or not)
#   VELMORA_LIBRARIES       every component target, in dependency order
#   VELMORA_CORE_LIBRARIES  the same without recipes (no Python needed to link them)

function(velmora_add_components)
  set(src "${PROJECT_SOURCE_DIR}/src")

  # Listed with CONFIGURE_DEPENDS so that a folder created later re-runs configure.
  file(GLOB present CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE "${src}" "${src}/*")

  set(unlisted "")
  foreach(dir IN LISTS present)
    if(IS_DIRECTORY "${src}/${dir}" AND NOT dir MATCHES "^\\." AND NOT dir IN_LIST ARGN)
      list(APPEND unlisted "${dir}")
      message(STATUS "src/${dir} is not in VELMORA_COMPONENTS: built before the listed components")
    endif()
  endforeach()
  list(SORT unlisted)

  set(order "")
  set(built "")
  foreach(comp IN LISTS unlisted ARGN)
    if(NOT IS_DIRECTORY "${src}/${comp}")
      continue()
    endif()
    list(APPEND order "${comp}")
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
    target_link_libraries(${target} ${scope} velmora::deps ${built})
    if(comp STREQUAL "recipes")
      target_link_libraries(${target} ${scope} Python::Module)
    endif()
    list(APPEND built ${target})
  endforeach()

  set(core ${built})
  list(REMOVE_ITEM core velmora_recipes)
  set(VELMORA_COMPONENT_ORDER ${order} PARENT_SCOPE)
  set(VELMORA_LIBRARIES ${built} PARENT_SCOPE)
  set(VELMORA_CORE_LIBRARIES ${core} PARENT_SCOPE)
endfunction()
