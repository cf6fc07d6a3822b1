# metadata_bench: read_exif and XMP reading over the real camera files, each file beside Exiv2
# reading the same bytes in the same run (Exiv2 is used here only, as the yardstick).
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_EXIV2 REQUIRED IMPORTED_TARGET exiv2)
brisolt_bench(metadata SOURCES ${PROJECT_SOURCE_DIR}/bench/metadata_bench.cpp DEPS brisolt_metadata PkgConfig::BENCH_EXIV2)
target_compile_definitions(metadata_bench PRIVATE BRISOLT_SHARED_DIR="${BRISOLT_SHARED_DIR}")
