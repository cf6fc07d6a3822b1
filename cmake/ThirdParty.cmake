# Libraries built from sources that bootstrap fetches or Debian ships as source.

# SQLite amalgamation (fetched and hash-checked by scripts/bootstrap).
set(SQLITE_DIR "${BRISOLT_THIRD_PARTY}/sqlite-autoconf-3520000")
if(NOT EXISTS "${SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLite amalgamation missing at ${SQLITE_DIR}: run scripts/bootstrap")
endif()
add_library(sqlite3 STATIC "${SQLITE_DIR}/sqlite3.c")
target_include_directories(sqlite3 SYSTEM PUBLIC "${SQLITE_DIR}")
target_compile_definitions(sqlite3 PUBLIC
  SQLITE_THREADSAFE=1
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_DQS=0
  SQLITE_DEFAULT_FOREIGN_KEYS=0
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_USE_URI=1)
# Parallel readers of the catalog read at the state of the connection that started them.
target_compile_definitions(sqlite3 PRIVATE SQLITE_ENABLE_SNAPSHOT)
# Always optimised and never instrumented: it is not our code and the tests lean on it.
target_compile_options(sqlite3 PRIVATE -O2 -w -fno-sanitize=all)
find_package(Threads REQUIRED)
target_link_libraries(sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

# BLAKE3: the official C sources Debian ships with its Rust crate, with the x86-64 assembly kernels.
set(BLAKE3_DIR "/usr/share/cargo/registry/blake3-1.3.1/c")
if(NOT EXISTS "${BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources missing at ${BLAKE3_DIR}: run scripts/bootstrap")
endif()
add_library(blake3 STATIC
  "${BLAKE3_DIR}/blake3.c"
  "${BLAKE3_DIR}/blake3_dispatch.c"
  "${BLAKE3_DIR}/blake3_portable.c"
  "${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S"
  "${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S"
  "${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S"
  "${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S")
target_include_directories(blake3 SYSTEM PUBLIC "${BLAKE3_DIR}")
target_compile_options(blake3 PRIVATE $<$<COMPILE_LANGUAGE:C>:-O3 -w -fno-sanitize=all>)

# Boost.Asio and Boost.Beast in their separate-compilation mode: their non-template code is built
# once here instead of inline in every file that includes them. Targets using either link
# asio_beast (never Boost::headers alone, which would mix the two modes).
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
add_library(asio_beast STATIC "${PROJECT_SOURCE_DIR}/cmake/asio_beast.cpp")
target_compile_definitions(asio_beast PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(asio_beast PUBLIC Boost::headers OpenSSL::SSL Threads::Threads)
