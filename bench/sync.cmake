# sync_bench: an import's 50,000 ops pushed and pulled through the loopback account server, and a
# 1 GiB original archived through it beside single-core SHA-256.
if(NOT TARGET brisolt_account_server)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support/server ${PROJECT_BINARY_DIR}/bench/account_server)
endif()
brisolt_bench(sync SOURCES ${PROJECT_SOURCE_DIR}/bench/sync_bench.cpp DEPS brisolt_sync brisolt_account_server)
