# Sessions on the real socket: server, JSON clients, -p, -l and -clear, -C,
# hostile peers, and the JSON-RPC reader over pipes.
add_test(NAME jex_session COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/jex_session_test.py $<TARGET_FILE:jex>)
set_tests_properties(jex_session PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8;JEX_SANITIZED=$<BOOL:${JEX_SANITIZE}>" TIMEOUT 900)
# The same sessions seen from a terminal: suspending, backgrounding, piped input.
add_test(NAME jex_session_terminal COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/jex_session_terminal_test.py $<TARGET_FILE:jex>)
set_tests_properties(jex_session_terminal PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 600)
