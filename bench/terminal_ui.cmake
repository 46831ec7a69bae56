# The terminal benchmark draws the same frames through ncurses when its
# development files are there (libncurses-dev), and skips that peer otherwise.
set(CURSES_NEED_NCURSES TRUE)
find_package(Curses)
if(CURSES_FOUND)
  target_include_directories(terminal_ui_bench PRIVATE ${CURSES_INCLUDE_DIRS})
  target_link_libraries(terminal_ui_bench PRIVATE ${CURSES_LIBRARIES})
  target_compile_definitions(terminal_ui_bench PRIVATE JEX_HAVE_NCURSES=1)
else()
  message(STATUS "ncurses not found: the terminal benchmark runs without its ncurses peer")
endif()
