# Exposure fusion and alignment at 24 megapixels, with enfuse timed in the same run.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MERGE_BENCH_TIFF REQUIRED IMPORTED_TARGET libtiff-4)
brisolt_bench(merge SOURCES ${PROJECT_SOURCE_DIR}/bench/merge_bench.cpp
  DEPS brisolt_merge PkgConfig::MERGE_BENCH_TIFF)
