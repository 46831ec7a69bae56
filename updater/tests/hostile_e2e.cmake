# End-to-end runs of the real updater on hostile trees: dangling links, pipes
# and devices where files belong, a full file system, the final sync. They
# sign archives with the build's test keys, so they exist only when the build
# made them.
if(UPDATER_TEST_KEYS AND TARGET updater)
  list(JOIN UPDATER_TEST_KEYS ":" hostile_e2e_keys)
  add_test(NAME updater_hostile_e2e
           COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/hostile_e2e.py -v)
  set_tests_properties(updater_hostile_e2e PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "UPDATER_BIN=$<TARGET_FILE:updater>;UPDATER_KEYS=${hostile_e2e_keys};UPDATER_SOURCE_DIR=${CMAKE_SOURCE_DIR};TRELLIS_WRITER=$<TARGET_FILE:patch_trellis_writer>")
endif()
