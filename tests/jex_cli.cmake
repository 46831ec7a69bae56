# The jex program run for real: command line, start-up, scripts and writes.
add_test(NAME jex_cli COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/jex_cli_test.py $<TARGET_FILE:jex>)
set_tests_properties(jex_cli PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 600)
