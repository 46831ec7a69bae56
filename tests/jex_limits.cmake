# Commands meeting the limits of memory, buffer size and display columns, run
# for real.
add_test(NAME jex_limits COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/jex_limits_test.py $<TARGET_FILE:jex>)
set_tests_properties(jex_limits PROPERTIES
  ENVIRONMENT "LC_ALL=C.UTF-8;JEX_SANITIZED=$<BOOL:${JEX_SANITIZE}>" TIMEOUT 600)
