# qmg_layer_library(NAME DIR [DEPS ...])
#   A static library from every .cpp (and .c) under DIR except the tests
#   (*_test.cpp) and anything under a testdata/ folder. Includes are rooted
#   at the project's source folder: #include "platform/json/reader.hpp".
function(qmg_layer_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/testdata/")
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} qmg_external_deps)
  target_compile_definitions(${name} PUBLIC QMG_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# qmg_layer_tests(DIR LIBRARY [SUPPORT SUPPORT_LIBRARY])
#   One GoogleTest program per *_test.cpp under DIR, linked with LIBRARY and
#   the test helpers of its layer (SUPPORT_LIBRARY, by default
#   qmg_test_support; see tests/support/CMakeLists.txt), registered with CTest test by test. Tests run in their own source folder
#   so that fixtures under testdata/ are found by relative path; QMG_SOURCE_DIR
#   names the project root for the rest.
function(qmg_layer_tests dir lib)
  cmake_parse_arguments(ARG "" "SUPPORT" "" ${ARGN})
  if(NOT ARG_SUPPORT)
    set(ARG_SUPPORT qmg_test_support)
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  list(FILTER tests EXCLUDE REGEX "/testdata/")
  foreach(test_src IN LISTS tests)
    get_filename_component(test_name ${test_src} NAME_WE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${test_src})
    string(REGEX REPLACE "[/.]" "_" target_name "${rel}")
    string(REGEX REPLACE "_cpp$" "" target_name "${target_name}")
    get_filename_component(test_dir ${test_src} DIRECTORY)
    add_executable(${target_name} ${test_src})
    target_link_libraries(${target_name} PRIVATE ${lib} ${ARG_SUPPORT} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target_name}
      WORKING_DIRECTORY ${test_dir}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "QMG_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()
