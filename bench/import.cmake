# import_bench: the import run in place and copying, beside b3sum, a TurboJPEG decode floor and a
# copy+fsync+re-read script in the same run; peak memory with a 2 GB video.
find_package(PkgConfig REQUIRED)
find_package(TBB REQUIRED)
pkg_check_modules(BENCH_IMPORT_CODECS REQUIRED IMPORTED_TARGET libturbojpeg libpng libtiff-4 libwebp libwebpmux libheif)
brisolt_bench(import SOURCES ${PROJECT_SOURCE_DIR}/bench/import_bench.cpp
  DEPS brisolt_import TBB::tbb PkgConfig::BENCH_IMPORT_CODECS)
brisolt_bench_fixtures(import fixtures.cpp import_fixtures.cpp imaging_fixtures.cpp metadata_tiff_writer.cpp)
