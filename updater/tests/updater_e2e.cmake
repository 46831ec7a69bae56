# End-to-end runs of the real updater binary on temporary trees, and its
# progress window under a virtual X server that the test starts itself (Xvfb
# picking a free display). They sign archives with the build's generated test
# keys, so they exist only when the build made them. Every wait inside the
# tests is bounded well below the 300 s given to each.
if(UPDATER_TEST_KEYS AND TARGET updater)
  list(JOIN UPDATER_TEST_KEYS ":" updater_keys)
  set(updater_e2e_env
    "UPDATER_BIN=$<TARGET_FILE:updater>"
    "UPDATER_KEYS=${updater_keys}"
    "UPDATER_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  foreach(group Actions Invocation Symlinks)
    add_test(NAME updater_e2e_${group}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/updater_e2e.py -v ${group}
              Window.test_without_display_no_window)
    set_tests_properties(updater_e2e_${group} PROPERTIES ENVIRONMENT "${updater_e2e_env}"
      TIMEOUT 300)
  endforeach()
  # Holds the archive's opening for the window test; preloaded into the
  # updater, so built without sanitizers whatever the tree.
  add_library(updater_open_hold SHARED ${CMAKE_CURRENT_SOURCE_DIR}/open_hold_shim.c)
  target_compile_options(updater_open_hold PRIVATE -fno-sanitize=all)
  target_link_options(updater_open_hold PRIVATE -fno-sanitize=all)
  target_link_libraries(updater_open_hold PRIVATE ${CMAKE_DL_LIBS})
  # GTK and fontconfig keep allocations that are not ours: no leak check here.
  add_test(NAME updater_e2e_Window
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/updater_e2e.py -v Window)
  set_tests_properties(updater_e2e_Window PROPERTIES
    ENVIRONMENT "${updater_e2e_env};UPDATER_OPEN_HOLD=$<TARGET_FILE:updater_open_hold>;ASAN_OPTIONS=detect_leaks=0"
    TIMEOUT 300)
endif()

# The archive tests sign with the same keys.
if(UPDATER_TEST_KEYS AND TARGET updater_archive_test)
  target_compile_definitions(updater_archive_test PRIVATE UPDATER_TEST_KEYS="${updater_keys}")
endif()
