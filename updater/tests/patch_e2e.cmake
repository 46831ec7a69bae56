# End-to-end tests of "patch" and "patch-if" through the real updater program,
# with QZDIFF10 patches converted from the bsdiff tool and Trellis patches from
# the engine's test writer (patch_trellis_writer).
add_executable(patch_trellis_writer ${CMAKE_CURRENT_LIST_DIR}/patch_trellis_writer.cc)
target_link_libraries(patch_trellis_writer PRIVATE trellis)
target_include_directories(patch_trellis_writer PRIVATE ${CMAKE_SOURCE_DIR}/updater)
# Archives can only be signed when the build made its own test keys.
if(UPDATER_TEST_KEYS AND TARGET updater)
list(JOIN UPDATER_TEST_KEYS ":" patch_e2e_keys)
add_test(NAME updater_patch_e2e
         COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/patch_e2e.py -v)
set_tests_properties(updater_patch_e2e PROPERTIES
  TIMEOUT 300
  ENVIRONMENT "UPDATER_BIN=$<TARGET_FILE:updater>;UPDATER_KEYS=${patch_e2e_keys};UPDATER_SOURCE_DIR=${CMAKE_SOURCE_DIR};TRELLIS_WRITER=$<TARGET_FILE:patch_trellis_writer>;EXE_FIXTURE_DIR=${CMAKE_CURRENT_BINARY_DIR}/exe_fixtures")
add_dependencies(patch_trellis_writer trellis_exe_fixtures)
endif()
