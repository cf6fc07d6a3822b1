# Catalog benchmarks: committing into a large catalog, with plain SQLite inserts beside it.
brisolt_bench(catalog SOURCES ${PROJECT_SOURCE_DIR}/bench/catalog_bench.cpp ${PROJECT_SOURCE_DIR}/bench/large_catalog.cpp
  ${PROJECT_SOURCE_DIR}/bench/catalog_sync_bench.cpp DEPS brisolt_catalog sqlite3)
