# The real updater given a fifo, a link or a directory as its archive: each
# run must end at once with the unopenable-archive failure.
if(UPDATER_TEST_KEYS AND TARGET updater)
  list(JOIN UPDATER_TEST_KEYS ":" archive_e2e_keys)
  add_test(NAME updater_archive_e2e
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/archive_e2e.py -v)
  set_tests_properties(updater_archive_e2e PROPERTIES ENVIRONMENT
    "UPDATER_BIN=$<TARGET_FILE:updater>;UPDATER_KEYS=${archive_e2e_keys};UPDATER_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    TIMEOUT 300)
endif()
