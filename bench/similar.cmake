# Fingerprints of 10,000 thumbnails with their decoding, and the grouping passes.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SIMILAR_BENCH_JPEG REQUIRED IMPORTED_TARGET libturbojpeg)
brisolt_bench(similar SOURCES ${PROJECT_SOURCE_DIR}/bench/similar_bench.cpp
  DEPS brisolt_similar brisolt_imaging brisolt_merge PkgConfig::SIMILAR_BENCH_JPEG)
