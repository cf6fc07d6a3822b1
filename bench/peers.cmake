# peers_bench: one 200 MB original between two peer endpoints over loopback, beside a plain TCP
# loopback copy of the same file in the same run.
brisolt_bench(peers SOURCES ${PROJECT_SOURCE_DIR}/bench/peers_bench.cpp DEPS brisolt_peers)
