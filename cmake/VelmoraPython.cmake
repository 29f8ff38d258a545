# The extension module velmora_client._velmora_client. Its entry point is
# src/recipes/module.cpp; everything else of the Python layer comes from velmora_recipes,
# linked whole so that no class file is dropped for lack of a direct reference.

Python_add_library(_velmora_client MODULE WITH_SOABI "${PROJECT_SOURCE_DIR}/src/recipes/module.cpp")
target_include_directories(_velmora_client PRIVATE "${PROJECT_SOURCE_DIR}/src")

target_link_libraries(_velmora_client PRIVATE ${VELMORA_CORE_LIBRARIES})
if(TARGET velmora_recipes)
  get_target_property(_velmora_recipes_type velmora_recipes TYPE)
  if(_velmora_recipes_type STREQUAL "STATIC_LIBRARY")
    target_link_libraries(_velmora_client PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,velmora_recipes>")
  else()
    target_link_libraries(_velmora_client PRIVATE velmora_recipes)
  endif()
endif()

install(TARGETS _velmora_client LIBRARY DESTINATION velmora_client)
