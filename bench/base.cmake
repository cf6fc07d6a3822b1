# base_bench: every bench/base_*.cpp (BLAKE3 throughput, JSON of a develop record).
file(GLOB BASE_BENCH_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/base_*.cpp)
set(BASE_BENCH_DEPS brisolt_base blake3)
if(TARGET brisolt_model)
  list(APPEND BASE_BENCH_DEPS brisolt_model)
endif()
brisolt_bench(base SOURCES ${BASE_BENCH_SOURCES} DEPS ${BASE_BENCH_DEPS})
