# The library jobs: similar pass over 10,000 cached thumbnails, level scan of 24-megapixel JPEGs and
# export of a 24-megapixel photo.
# libvips exports the same photo in the same run, for comparison.
find_package(TBB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JOBS_BENCH_VIPS REQUIRED IMPORTED_TARGET vips)
brisolt_bench(jobs SOURCES ${PROJECT_SOURCE_DIR}/bench/jobs_bench.cpp DEPS brisolt_jobs TBB::tbb PkgConfig::JOBS_BENCH_VIPS)
# desktop_bench: from start-up to the first frame of the grid over a 100,000-photo library, warm and
# with the catalog's pages dropped from the page cache; and a rating until the grid shows it.
brisolt_bench(desktop SOURCES ${PROJECT_SOURCE_DIR}/bench/desktop_bench.cpp ${PROJECT_SOURCE_DIR}/bench/large_catalog.cpp
  DEPS brisolt_desktop)
target_sources(desktop_bench PRIVATE ${PROJECT_SOURCE_DIR}/bench/desktop_sidebar_bench.cpp)
