# imaging_bench: preview rendering from a 24-megapixel JPEG and from a raw file's embedded preview,
# beside libvips's own thumbnailer in the same process (libvips is used only here).
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_VIPS REQUIRED IMPORTED_TARGET vips)
# The colour and declared-size benchmarks make their files with the tests' real encoders.
pkg_check_modules(BENCH_CODECS REQUIRED IMPORTED_TARGET lcms2 libturbojpeg libpng libtiff-4 libwebp libwebpmux libheif)
brisolt_bench(imaging SOURCES ${PROJECT_SOURCE_DIR}/bench/imaging_bench.cpp ${PROJECT_SOURCE_DIR}/bench/imaging_colour_bench.cpp
  DEPS brisolt_imaging PkgConfig::BENCH_VIPS PkgConfig::BENCH_CODECS)
brisolt_bench_fixtures(imaging imaging_fixtures.cpp metadata_tiff_writer.cpp)
