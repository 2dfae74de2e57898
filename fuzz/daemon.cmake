# The control socket's request parser and command dispatch.
mirt_fuzz(daemon SOURCES ${PROJECT_SOURCE_DIR}/daemon/fuzz/request_fuzz.cc DEPS mirt_daemon)
# What a scraper sends to the metrics endpoint.
mirt_fuzz(metrics_http SOURCES ${PROJECT_SOURCE_DIR}/daemon/fuzz/metrics_http_fuzz.cc DEPS mirt_daemon)
