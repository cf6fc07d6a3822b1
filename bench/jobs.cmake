# The library jobs: similar pass over 10,000 cached thumbnails, level scan of 24-megapixel JPEGs and
# export of a 24-megapixel photo.
# libvips exports the same photo in the same run, for comparison.
find_package(TBB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JOBS_BENCH_VIPS REQUIRED IMPORTED_TARGET vips)
brisolt_bench(jobs SOURCES ${PROJECT_SOURCE_DIR}/bench/jobs_bench.cpp DEPS brisolt_jobs TBB::tbb PkgConfig::JOBS_BENCH_VIPS)
