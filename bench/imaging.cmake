# imaging_bench: preview rendering from a 24-megapixel JPEG and from a raw file's embedded preview,
# beside libvips's own thumbnailer in the same process (libvips is used only here).
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_VIPS REQUIRED IMPORTED_TARGET vips)
brisolt_bench(imaging SOURCES ${PROJECT_SOURCE_DIR}/bench/imaging_bench.cpp DEPS brisolt_imaging PkgConfig::BENCH_VIPS)
