# The configuration commands in a real terminal through tmux, with the
# fixture start-up script.
add_test(NAME config_commands_terminal COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/config_commands_terminal_test.py $<TARGET_FILE:jex>)
set_tests_properties(config_commands_terminal PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 600)
