# Every external library the project links, found once. Each layer links the
# umbrella target qmg_external_deps, so a new source file never needs a
# CMake edit to reach a dependency.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenMP REQUIRED COMPONENTS C CXX)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_library(SNAPPY_LIBRARY NAMES snappy REQUIRED)
find_path(SNAPPY_INCLUDE_DIR snappy.h REQUIRED)

add_library(qmg_external_deps INTERFACE)
target_include_directories(qmg_external_deps INTERFACE ${SNAPPY_INCLUDE_DIR})
target_link_libraries(qmg_external_deps INTERFACE
  fmt::fmt
  ZLIB::ZLIB
  PkgConfig::CURL
  PkgConfig::PCRE2
  PkgConfig::UTF8PROC
  PkgConfig::OPENBLAS
  PkgConfig::ZSTD
  PkgConfig::LZ4
  PkgConfig::BROTLIDEC
  ${SNAPPY_LIBRARY}
  OpenMP::OpenMP_CXX
  Threads::Threads
  ${CMAKE_DL_LIBS})
