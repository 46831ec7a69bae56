# The mode line, script prompts and busy messages in a real terminal through tmux.
add_test(NAME jex_mode_line_terminal COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/jex_mode_line_terminal_test.py $<TARGET_FILE:jex>)
set_tests_properties(jex_mode_line_terminal PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 600)
