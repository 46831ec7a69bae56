# End-to-end runs of the real updater after a run killed at an exact step
# (strace's fault injection), then run again. They sign archives with the
# build's test keys, so they exist only when the build made them.
if(UPDATER_TEST_KEYS AND TARGET updater)
  list(JOIN UPDATER_TEST_KEYS ":" interrupted_e2e_keys)
  add_test(NAME updater_interrupted_e2e
           COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/interrupted_e2e.py -v)
  set_tests_properties(updater_interrupted_e2e PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "UPDATER_BIN=$<TARGET_FILE:updater>;UPDATER_KEYS=${interrupted_e2e_keys};UPDATER_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()
