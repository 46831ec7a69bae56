# The regex benchmark runs beside RE2 and PCRE2 (with and without JIT).
find_package(PkgConfig REQUIRED)
pkg_check_modules(REGEX_PEERS REQUIRED IMPORTED_TARGET libpcre2-8 re2)
target_link_libraries(regex_bench PRIVATE PkgConfig::REGEX_PEERS)
