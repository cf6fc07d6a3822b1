# Develop benchmarks: render, straighten and crop, auto, advise and find_level against their targets.
brisolt_bench(develop SOURCES ${PROJECT_SOURCE_DIR}/bench/develop_bench.cpp DEPS brisolt_develop brisolt_imaging)
