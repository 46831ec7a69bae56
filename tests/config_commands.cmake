# The configuration commands run for real with the fixture start-up script:
# options, commands, aliases, hooks, faces, highlighters, mappings, bad input
# and recursion.
add_test(NAME config_commands_script COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/config_commands_test.py $<TARGET_FILE:jex>)
set_tests_properties(config_commands_script PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 600)
