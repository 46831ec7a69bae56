# The goto, view and combine menus and marks in a real terminal through tmux.
add_test(NAME jex_menus COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/jex_menus_test.py $<TARGET_FILE:jex>)
set_tests_properties(jex_menus PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 600)
