# The daemon's figures: what counting costs on the hot paths, and a scrape.
mirt_bench(metrics SOURCES ${PROJECT_SOURCE_DIR}/bench/metrics_bench.cc DEPS mirt_daemon)
