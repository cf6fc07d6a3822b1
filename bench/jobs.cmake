# The library jobs: similar pass over 10,000 cached thumbnails, level scan of 24-megapixel JPEGs and
# export of a 24-megapixel photo.
find_package(TBB REQUIRED)
brisolt_bench(jobs SOURCES ${PROJECT_SOURCE_DIR}/bench/jobs_bench.cpp DEPS brisolt_jobs TBB::tbb)
