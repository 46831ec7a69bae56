# The QZDIFF10 apply benchmark runs the updater's code, not the editor's, and
# starts bspatch beside it.
if(TARGET updatercore)
  add_executable(qzdiff_apply_bench ${CMAKE_CURRENT_LIST_DIR}/qzdiff_apply.cc)
  target_link_libraries(qzdiff_apply_bench PRIVATE updatercore benchmark::benchmark)
  target_compile_definitions(qzdiff_apply_bench PRIVATE JEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
