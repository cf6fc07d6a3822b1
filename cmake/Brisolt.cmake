# Project-wide flags and the three helpers every library folder uses.

set(BRISOLT_WARNINGS -Wall -Wextra -Werror=unused-result -Werror=return-type)

# mold links the sanitizer executables several times faster than GNU ld (scripts/bootstrap
# installs it; without it the default linker does).
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=mold BRISOLT_HAVE_MOLD)
if(BRISOLT_HAVE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

if(BRISOLT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Every test case runs in its own process; relocating a position-independent sanitizer binary
  # (some 800,000 relocations) took about half of each start. Shipped builds stay PIE.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

if(BRISOLT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BRISOLT_FUZZ needs clang (libFuzzer)")
  endif()
  # Coverage feedback from all of our code; only the harnesses link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
  # libstdc++ 12's stable_sort calls get_temporary_buffer, which clang flags in C++23.
  add_compile_options(-Wno-deprecated-declarations)
  # LibRaw's pkg-config asks for -fopenmp; it was built against GCC's runtime, not clang's libomp.
  add_link_options(-fopenmp=libgomp)
endif()

# brisolt_library(<role> SOURCES ... [DEPS ...]): static library brisolt_<role>.
function(brisolt_library role)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(brisolt_${role} STATIC ${A_SOURCES})
  target_include_directories(brisolt_${role} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(brisolt_${role} PRIVATE ${BRISOLT_WARNINGS})
  target_link_libraries(brisolt_${role} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# brisolt_tests(<role> SOURCES ... [DEPS ...]): executable <role>_tests, labelled <role> in CTest.
function(brisolt_tests role)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${role}_tests ${A_SOURCES})
  target_compile_options(${role}_tests PRIVATE ${BRISOLT_WARNINGS})
  target_include_directories(${role}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${role}_tests PRIVATE ${A_DEPS} brisolt_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${role}_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${role} TIMEOUT ${A_TIMEOUT}
               ENVIRONMENT "BRISOLT_SHARED=${BRISOLT_SHARED_DIR};BRISOLT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# brisolt_bench(<role> SOURCES ... [DEPS ...]): executable <role>_bench on Google Benchmark.
function(brisolt_bench role)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${role}_bench ${A_SOURCES})
  target_include_directories(${role}_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${role}_bench PRIVATE ${A_DEPS} benchmark::benchmark)
  set_target_properties(${role}_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  if(BRISOLT_TESTS)
    # The tests only check that the benchmark builds and starts; its figures come from `make bench`.
    add_test(NAME bench.${role}.starts COMMAND ${role}_bench --benchmark_list_tests)
    # A benchmark over the real camera files skips, as their tests do, where the folder is absent.
    set_tests_properties(bench.${role}.starts PROPERTIES LABELS bench PASS_REGULAR_EXPRESSION "BM_" TIMEOUT 120
      SKIP_REGULAR_EXPRESSION "no real fixtures" ENVIRONMENT "BRISOLT_SHARED=${BRISOLT_SHARED_DIR}")
  endif()
endfunction()
