# One libFuzzer executable per fuzz/*.cpp, named after the file, in <build>/fuzz/;
# the target velmora_fuzz builds them all. Each file defines LLVMFuzzerTestOneInput;
# the sanitizer and coverage flags come from VelmoraOptions.

add_custom_target(velmora_fuzz)

file(GLOB _velmora_fuzz_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/fuzz/*.cpp")
foreach(source IN LISTS _velmora_fuzz_sources)
  get_filename_component(name "${source}" NAME_WE)
  add_executable(fuzz_${name} "${source}")
  set_target_properties(fuzz_${name} PROPERTIES
    OUTPUT_NAME "${name}"
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${VELMORA_CORE_LIBRARIES})
  add_dependencies(velmora_fuzz fuzz_${name})
endforeach()
