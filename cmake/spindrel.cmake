# Shared build rules: every subsystem folder is one static library built from
# the sources under its src/, with one GoogleTest binary from its tests/ and
# src/**/*_test.cpp.
#
# Kernel files carry their instruction set in their name and get its flags;
# everything else is compiled for baseline x86-64.

set(SPINDREL_WARNINGS -Wall -Wextra -Wno-unused-parameter)
set(SPINDREL_FLAGS_avx2 -mavx2 -mfma -mbmi2 -mpopcnt)
set(SPINDREL_FLAGS_avx512 -mavx512f -mavx512bw -mavx512vl -mavx512dq -mavx2 -mfma -mbmi2 -mpopcnt)

function(spindrel_common_options target)
  target_compile_options(${target} PRIVATE ${SPINDREL_WARNINGS})
  # g++ 12 reports `"literal" + std::string(...)` as an overlapping copy of
  # 2^63 bytes, a false report of that release.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  # Fixed arithmetic order: results that are hashed or compared bit for bit
  # (the rotation, lookup tables, rescoring) must not depend on contraction.
  target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math)
  if(SPINDREL_SANITIZE)
    # Undefined behaviour stops the run, so that a finding fails the suite
    # instead of scrolling past in its log. A floating-point value converted
    # to an integer type that cannot hold it is undefined too, but GCC checks
    # that only when asked.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined,float-cast-overflow
                           -fno-sanitize-recover=undefined,float-cast-overflow
                           -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined,float-cast-overflow)
  endif()
endfunction()

function(spindrel_kernel_flags)
  foreach(src IN LISTS ARGN)
    foreach(isa avx2 avx512)
      if(src MATCHES "_${isa}\\.cpp$")
        set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${SPINDREL_FLAGS_${isa}}")
      endif()
    endforeach()
  endforeach()
endfunction()

# spindrel_library(NAME <target> [DEPS <targets...>])
function(spindrel_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  spindrel_kernel_flags(${sources})
  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  spindrel_common_options(${ARG_NAME})
endfunction()

# spindrel_tests(NAME <binary> LIB <target> [DEPS <targets...>])
function(spindrel_tests)
  cmake_parse_arguments(ARG "" "NAME;LIB" "DEPS" ${ARGN})
  if(NOT SPINDREL_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${ARG_NAME} ${tests})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIB} ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE
    SPINDREL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    SPINDREL_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  spindrel_common_options(${ARG_NAME})
  spindrel_register_gtests(${ARG_NAME})
endfunction()

# Registers every GoogleTest case of `target` as its own ctest test, so a run
# shows (and can repeat) each case; each runs in a process of its own, with
# `--gtest_filter` naming it. The list is read when ctest runs, so building
# never executes a test binary. ENVIRONMENT adds variables to each test's.
#
# Every test gets a TMPDIR inside the build tree: children killed in the
# middle of a persist or a pull leave their scratch files there, not in the
# machine's /tmp.
function(spindrel_register_gtests target)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  include(GoogleTest)
  set(scratch ${CMAKE_BINARY_DIR}/test-scratch)
  file(MAKE_DIRECTORY ${scratch})
  set(env "TMPDIR=${scratch}" ${ARG_ENVIRONMENT})
  gtest_discover_tests(${target}
    TEST_PREFIX ${target}.
    EXTRA_ARGS --gtest_brief=1
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${env}")
endfunction()
