# The session and filter benchmarks start the editor itself, so they are built
# after it and told where it is.
foreach(bench_name session_attach_bench filter_mode_bench)
  add_dependencies(${bench_name} jex)
  target_compile_definitions(${bench_name} PRIVATE JEX_PROGRAM="$<TARGET_FILE:jex>")
endforeach()
