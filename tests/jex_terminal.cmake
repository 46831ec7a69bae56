# The jex program in a real terminal through tmux: edit, write and leave;
# the command line, search, pipes and completion as a user types them.
add_test(NAME jex_terminal COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/jex_terminal_test.py $<TARGET_FILE:jex>)
set_tests_properties(jex_terminal PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 600)
