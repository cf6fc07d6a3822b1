# desktop_bench: from start-up to the first frame of the grid over a 100,000-photo library, warm and
# with the catalog's pages dropped from the page cache; and a rating until the grid shows it.
brisolt_bench(desktop SOURCES ${PROJECT_SOURCE_DIR}/bench/desktop_bench.cpp ${PROJECT_SOURCE_DIR}/bench/large_catalog.cpp
  DEPS brisolt_views)
target_sources(desktop_bench PRIVATE ${PROJECT_SOURCE_DIR}/bench/desktop_sidebar_bench.cpp)
