# The differential regex test compares the engine with PCRE2; only that test
# links the library.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
target_link_libraries(regex_pcre_test PRIVATE PkgConfig::PCRE2)
