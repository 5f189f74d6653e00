# paydesk_add_test(<name> SOURCES <files...> LIBRARIES <targets...>)
# One GoogleTest executable per part; each test case becomes its own CTest test, labelled with
# the executable's name so that a build can run one part's tests (ctest -L).
function(paydesk_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()
