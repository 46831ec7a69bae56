# The Trellis apply benchmark runs the updater's code and engine, not the
# editor's.
if(TARGET updatercore)
  add_executable(trellis_apply_bench ${CMAKE_CURRENT_LIST_DIR}/trellis_apply.cc)
  target_link_libraries(trellis_apply_bench PRIVATE updatercore benchmark::benchmark)
  target_include_directories(trellis_apply_bench PRIVATE ${CMAKE_SOURCE_DIR}/updater)
endif()
