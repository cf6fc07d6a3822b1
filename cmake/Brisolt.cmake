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

# Test code parses GoogleTest, gmock and the standard library in every file: about 3.5 of each
# file's CPU seconds under the sanitizers. Those headers are precompiled once and reused by every
# test target (brisolt_test_pch_targets, brisolt_use_test_pch).
option(BRISOLT_PCH "Precompile the headers the test code shares" ON)

# Made where test code is compiled (with its flags). GCC refuses a precompiled header built with
# another -fPIE/-fPIC or another _REENTRANT, so there is one owner per kind of target (executables
# are -fPIE, static libraries -fPIC), and every user is compiled with -pthread (some get it from
# their libraries anyway).
function(brisolt_test_pch_targets)
  if(NOT BRISOLT_PCH)
    return()
  endif()
  add_executable(brisolt_test_pch_exe ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  add_library(brisolt_test_pch_lib STATIC ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  foreach(t brisolt_test_pch_exe brisolt_test_pch_lib)
    target_compile_options(${t} PRIVATE -pthread)
    target_link_libraries(${t} PRIVATE GTest::gmock GTest::gtest brisolt_base)
    target_precompile_headers(${t} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.h)
  endforeach()
endfunction()

# brisolt_use_test_pch(<target> [HEADERS ...]): the shared precompiled header, or with HEADERS a
# precompiled header of its own holding the shared one and those (for a target whose files all
# include the same heavy headers).
function(brisolt_use_test_pch target)
  cmake_parse_arguments(A "" "" "HEADERS" ${ARGN})
  if(NOT TARGET brisolt_test_pch_exe)
    return()
  endif()
  target_compile_options(${target} PRIVATE -pthread)
  if(A_HEADERS)
    target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.h ${A_HEADERS})
  else()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_precompile_headers(${target} REUSE_FROM brisolt_test_pch_exe)
    else()
      target_precompile_headers(${target} REUSE_FROM brisolt_test_pch_lib)
    endif()
  endif()
endfunction()

# brisolt_check_deps(<role> deps...): a library links only libraries below it in BRISOLT_LIBS; the
# libraries below the toolkit link no window or GL code, and the toolkit links no runner
# (scripts/check-layers checks the same of the include lines).
function(brisolt_check_deps role)
  list(FIND BRISOLT_LIBS ${role} own)
  list(FIND BRISOLT_LIBS toolkit toolkit_rank)
  if(own LESS 0)
    message(FATAL_ERROR "brisolt_${role} is not in BRISOLT_LIBS")
  endif()
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^(brisolt_imgui_backends|OpenGL::.*|PkgConfig::DESKTOP_GUI|glfw.*)$")
      if(own LESS toolkit_rank)
        message(FATAL_ERROR "brisolt_${role} is below the toolkit and links ${dep}")
      endif()
    elseif(dep MATCHES "^brisolt_(.+)$")
      list(FIND BRISOLT_LIBS ${CMAKE_MATCH_1} rank)
      if(rank LESS 0 OR rank GREATER_EQUAL own)
        message(FATAL_ERROR "brisolt_${role} links ${dep}, which is not a library below it")
      endif()
      if(role STREQUAL "toolkit" AND dep STREQUAL "brisolt_runners")
        message(FATAL_ERROR "brisolt_toolkit links brisolt_runners")
      endif()
    endif()
  endforeach()
endfunction()

# brisolt_library(<role> [BATCH] SOURCES ... [DEPS ...]): static library brisolt_<role>; with BATCH
# its files are compiled in batches in Debug builds (brisolt_batch). Optimised builds keep one
# file per unit, so the benchmarks measure the code as it ships.
function(brisolt_library role)
  cmake_parse_arguments(A "BATCH" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  brisolt_check_deps(${role} ${A_DEPS} ${A_PRIVATE_DEPS})
  add_library(brisolt_${role} STATIC ${A_SOURCES})
  target_include_directories(brisolt_${role} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(brisolt_${role} PRIVATE ${BRISOLT_WARNINGS})
  target_link_libraries(brisolt_${role} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(A_BATCH AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    brisolt_batch(brisolt_${role})
  endif()
endfunction()

# Test files, and the files of a few libraries, are compiled in batches of this many (unity
# builds): each test file alone spent most of its time on what every file of its target repeats
# (the precompiled header, the same GoogleTest, fmt and standard-library instantiations, their
# sanitizer instrumentation and debug lines). 0 or 1 compiles them one by one (quicker to rebuild
# after editing a single file).
set(BRISOLT_BATCH 8 CACHE STRING "Files compiled together (unity build); 0 or 1: one by one")

# brisolt_batch(<target>): the target's files compiled BRISOLT_BATCH at a time. Files of one target
# then share a translation unit: names in their unnamed namespaces must differ, and a
# namespace-scope using-declaration reaches the files after it. Files with flags of their own are
# compiled alone.
function(brisolt_batch target)
  if(BRISOLT_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                               UNITY_BUILD_BATCH_SIZE ${BRISOLT_BATCH})
    # GCC warns when a class holds a type from an unnamed namespace outside the file being
    # compiled, which in a batch is every file (a pimpl's state holding file-local types).
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# brisolt_tests(<role> SOURCES ... [DEPS ...] [PCH header...]): executable <role>_tests, labelled
# <role> in CTest, its files compiled in batches (brisolt_batch); PCH names headers for a
# precompiled header of its own (brisolt_use_test_pch).
function(brisolt_tests role)
  cmake_parse_arguments(A "SERIAL" "TIMEOUT" "SOURCES;DEPS;PCH" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(serial "")
  if(A_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  add_executable(${role}_tests ${A_SOURCES})
  target_compile_options(${role}_tests PRIVATE ${BRISOLT_WARNINGS})
  target_include_directories(${role}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${role}_tests PRIVATE ${A_DEPS} brisolt_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  brisolt_use_test_pch(${role}_tests HEADERS ${A_PCH})
  brisolt_batch(${role}_tests)
  gtest_discover_tests(${role}_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${role} TIMEOUT ${A_TIMEOUT} ${serial}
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

# brisolt_bench_fixtures(<role> file...): the test fixtures (tests/support/<file>) a benchmark uses.
# With the tests they come from brisolt_test_support, already compiled; without, from source.
function(brisolt_bench_fixtures role)
  if(TARGET brisolt_test_support)
    target_link_libraries(${role}_bench PRIVATE brisolt_test_support)
  else()
    list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/tests/support/)
    target_sources(${role}_bench PRIVATE ${ARGN})
  endif()
endfunction()
