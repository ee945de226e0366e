# How many times longer than on a quiet machine the tests may take; their
# time limits are scaled by it. scripts/test sets it from the machine's
# load at its start.
set(SUITE_TIME_SCALE 1 CACHE STRING "Times the tests' time limits (a busy machine)")
math(EXPR SUITE_UNIT_TIMEOUT "300 * ${SUITE_TIME_SCALE}")
math(EXPR SUITE_SCRIPT_TIMEOUT "600 * ${SUITE_TIME_SCALE}")

# suite_gtests(DIR <folder> LIBS <targets...>)
# Every <folder>/tests/*_test.cpp becomes its own test program, so tests of
# one library can be added without touching any CMakeLists.txt.
function(suite_gtests)
  cmake_parse_arguments(A "" "DIR;LABEL" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${A_DIR}/tests/*_test.cpp)
  if(NOT A_LABEL)
    get_filename_component(A_LABEL ${A_DIR} NAME)
  endif()
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${name} PRIVATE
      SUITE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" SUITE_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${A_LABEL} TIMEOUT ${SUITE_UNIT_TIMEOUT}
      ENVIRONMENT "SUITE_SOURCE_DIR=${PROJECT_SOURCE_DIR};SUITE_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()

# suite_fuzz(NAME <target> SOURCES <files...> LIBS <targets...>)
# Built only with -DSUITE_FUZZ=ON under clang.
function(suite_fuzz)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(SUITE_FUZZ)
    add_executable(${A_NAME} ${A_SOURCES})
    target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()
