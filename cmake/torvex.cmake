# torvex_package(<name> SOURCES ... [TESTS ...] [TESTING ...] [DEPS ...] [TEST_DEPS ...])
#
# One static library per package directory (torvex_<name>) and, when TESTS
# are given, one GoogleTest executable (torvex_<name>_test) registered with
# CTest. TESTING sources form torvex_<name>_testing, test helpers that other
# packages' tests may link. Include paths are rooted at the repository top so
# that headers are named by their path: #include "base/error.hpp".
function(torvex_package name)
  cmake_parse_arguments(PKG "" "" "SOURCES;TESTS;TESTING;DEPS;TEST_DEPS" ${ARGN})
  set(lib torvex_${name})
  add_library(${lib} STATIC ${PKG_SOURCES})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${lib} PUBLIC ${PKG_DEPS})
  if(PKG_TESTING)
    add_library(${lib}_testing STATIC ${PKG_TESTING})
    target_link_libraries(${lib}_testing PUBLIC ${lib} GTest::gtest)
  endif()
  if(PKG_TESTS)
    set(exe ${lib}_test)
    add_executable(${exe} ${PKG_TESTS})
    if(PKG_TESTING)
      target_link_libraries(${exe} PRIVATE ${lib}_testing)
    endif()
    target_link_libraries(${exe} PRIVATE ${lib} ${PKG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${exe}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS unit ENVIRONMENT "TORVEX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
