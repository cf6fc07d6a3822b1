# desktop_bench: from start-up to the first frame of the grid over a 100,000-photo library, warm and
# with the catalog's pages dropped from the page cache; and a rating until the grid shows it.
# Also what a frame pays for a large Lightroom migration's status.
brisolt_bench(desktop SOURCES ${PROJECT_SOURCE_DIR}/bench/desktop_bench.cpp ${PROJECT_SOURCE_DIR}/bench/large_catalog.cpp
  DEPS brisolt_views)
target_sources(desktop_bench PRIVATE ${PROJECT_SOURCE_DIR}/bench/desktop_sidebar_bench.cpp
  ${PROJECT_SOURCE_DIR}/bench/lightroom_status_bench.cpp)

# startup_bench: the real executable under Xvfb, from exec to its first frame with thumbnails, and
# from its last save to its end when it quits.
brisolt_bench(startup SOURCES ${PROJECT_SOURCE_DIR}/bench/startup_bench.cpp ${PROJECT_SOURCE_DIR}/bench/large_catalog.cpp
  DEPS brisolt_views)
target_compile_definitions(startup_bench PRIVATE BRISOLT_EXE="$<TARGET_FILE:brisolt>")
add_dependencies(startup_bench brisolt)
if(TARGET brisolt_test_app)
  target_link_libraries(startup_bench PRIVATE brisolt_test_app)
else()
  target_sources(startup_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/app/xvfb.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/fixtures.cpp)
endif()
