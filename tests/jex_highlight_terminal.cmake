# Highlighters whose shell sends commands back while the window draws, in a
# real terminal through tmux.
add_test(NAME jex_highlight_terminal COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/jex_highlight_terminal_test.py $<TARGET_FILE:jex>)
set_tests_properties(jex_highlight_terminal PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 600)
