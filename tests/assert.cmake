# The fatal-error question driven in a real terminal through tmux.
add_executable(fatal_question_probe ${CMAKE_SOURCE_DIR}/tests/fatal_question_probe.cc)
target_link_libraries(fatal_question_probe PRIVATE jexcore)
add_test(NAME fatal_question_terminal
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/fatal_question_test.py $<TARGET_FILE:fatal_question_probe>)
set_tests_properties(fatal_question_terminal PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 300)
