# Real executables for the engine's tests: the fixture program in two
# versions (plain and -DVERSION2), built with the native compiler and the
# cross compilers of .ci/packages into exe_fixtures/<name>_v1 and _v2 (with ".exe" for PE).
# A missing compiler fails the build of the fixtures, never silently.
set(EXE_FIXTURE_DIR ${CMAKE_CURRENT_BINARY_DIR}/exe_fixtures)
set(EXE_FIXTURE_SOURCE ${CMAKE_CURRENT_LIST_DIR}/fixtures/exe_fixture.c)
file(MAKE_DIRECTORY ${EXE_FIXTURE_DIR})
# name | compiler | flags (space-separated)
set(EXE_FIXTURES
  "elf_x64|gcc|-O2 -fPIE -pie -s"
  "elf_x86|i686-linux-gnu-gcc|-O2 -fPIE -pie -s"
  "elf_thumb2|arm-linux-gnueabihf-gcc|-O2 -fPIE -pie -s"
  "elf_arm|arm-linux-gnueabihf-gcc|-marm -O2 -fPIE -pie -s"
  "elf_aarch64|aarch64-linux-gnu-gcc|-O2 -fPIE -pie -s"
  "pe_x64|x86_64-w64-mingw32-gcc|-O2 -s -Wl,--dynamicbase"
  "pe_x86|i686-w64-mingw32-gcc|-O2 -s -Wl,--dynamicbase")
set(exe_fixture_outputs "")
foreach(entry ${EXE_FIXTURES})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 fixture_name)
  list(GET parts 1 fixture_compiler)
  list(GET parts 2 fixture_flags)
  separate_arguments(fixture_flags UNIX_COMMAND "${fixture_flags}")
  find_program(EXE_FIXTURE_CC_${fixture_name} ${fixture_compiler})
  set(compiler_path ${EXE_FIXTURE_CC_${fixture_name}})
  if(NOT compiler_path)
    set(compiler_path ${CMAKE_COMMAND} -E false ${fixture_compiler}-is-missing)
    message(WARNING "${fixture_compiler} not found: the executable fixture ${fixture_name} cannot be built (see .ci/packages)")
  endif()
  foreach(version 1 2)
    set(defines "")
    if(version EQUAL 2)
      set(defines -DVERSION2)
    endif()
    # The mingw linkers append ".exe" to any output name without it.
    set(suffix "")
    if(fixture_name MATCHES "^pe_")
      set(suffix ".exe")
    endif()
    set(output ${EXE_FIXTURE_DIR}/${fixture_name}_v${version}${suffix})
    add_custom_command(OUTPUT ${output}
      COMMAND ${compiler_path} ${fixture_flags} ${defines} ${EXE_FIXTURE_SOURCE} -o ${output}
      DEPENDS ${EXE_FIXTURE_SOURCE}
      COMMENT "Building executable fixture ${fixture_name}_v${version}" VERBATIM)
    list(APPEND exe_fixture_outputs ${output})
  endforeach()
endforeach()
add_custom_target(trellis_exe_fixtures ALL DEPENDS ${exe_fixture_outputs})
if(TARGET updater_trellis_executable_test)
  add_dependencies(updater_trellis_executable_test trellis_exe_fixtures)
  target_compile_definitions(updater_trellis_executable_test PRIVATE
    EXE_FIXTURE_DIR="${EXE_FIXTURE_DIR}")
endif()
