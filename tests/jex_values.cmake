# The built-in values and the script commands, through the real jex program.
add_test(NAME jex_values COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/jex_values_test.py $<TARGET_FILE:jex>)
set_tests_properties(jex_values PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 600)
