# sync_bench: an import's 50,000 ops pushed and pulled through the loopback account server, a
# 1 GiB original archived through it beside single-core SHA-256, and a rating's way from one
# machine's Syncer to another's through the live socket.
if(NOT TARGET brisolt_account_server)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support/server ${PROJECT_BINARY_DIR}/bench/account_server)
endif()
if(TARGET brisolt_runners)
  brisolt_bench(sync SOURCES ${PROJECT_SOURCE_DIR}/bench/sync_bench.cpp ${PROJECT_SOURCE_DIR}/bench/sync_live_bench.cpp
                DEPS brisolt_sync brisolt_runners brisolt_account_server)
else()
  brisolt_bench(sync SOURCES ${PROJECT_SOURCE_DIR}/bench/sync_bench.cpp DEPS brisolt_sync brisolt_account_server)
endif()
