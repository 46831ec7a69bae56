# The terminal interface driven in a real terminal through tmux.
add_executable(terminal_ui_driver ${CMAKE_SOURCE_DIR}/tests/terminal_ui_driver.cc)
target_link_libraries(terminal_ui_driver PRIVATE jexcore)
add_test(NAME terminal_ui_terminal
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/terminal_ui_test.py $<TARGET_FILE:terminal_ui_driver>)
set_tests_properties(terminal_ui_terminal PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 600)
