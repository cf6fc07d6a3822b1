# model_bench: operation records written and read back, beside nlohmann-json on the same texts
# (nlohmann-json is used here only, as the yardstick).
find_package(nlohmann_json 3 REQUIRED)
file(GLOB MODEL_BENCH_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/model_*.cpp)
brisolt_bench(model SOURCES ${MODEL_BENCH_SOURCES} DEPS brisolt_model nlohmann_json::nlohmann_json)
