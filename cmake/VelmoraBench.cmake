# One Google Benchmark executable per bench/*.cpp, named after the file, in <build>/bench/.
# A file without its own main() gets Google Benchmark's.

find_package(benchmark CONFIG REQUIRED)

file(GLOB _velmora_bench_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/bench/*.cpp")
foreach(source IN LISTS _velmora_bench_sources)
  get_filename_component(name "${source}" NAME_WE)
  add_executable(bench_${name} "${source}")
  set_target_properties(bench_${name} PROPERTIES
    OUTPUT_NAME "${name}"
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  target_link_libraries(bench_${name} PRIVATE
    ${VELMORA_CORE_LIBRARIES} benchmark::benchmark_main)
endforeach()
