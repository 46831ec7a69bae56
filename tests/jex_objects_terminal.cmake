# Text objects typed in a real terminal through tmux.
add_test(NAME jex_objects_terminal COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/jex_objects_terminal_test.py $<TARGET_FILE:jex>)
set_tests_properties(jex_objects_terminal PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 600)
