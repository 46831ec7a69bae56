# peer_runner starts the outside programs the benchmarks compare with (see
# process_runner.hh); every benchmark gets it built beside it.
add_executable(peer_runner ${CMAKE_CURRENT_SOURCE_DIR}/peer_runner.cc)
foreach(bench_source ${JEX_BENCHES})
  get_filename_component(bench_name ${bench_source} NAME_WE)
  add_dependencies(${bench_name} peer_runner)
endforeach()
