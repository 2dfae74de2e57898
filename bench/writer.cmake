# Boot configuration writers: read-to-callback over TFTP, many writers at once.
mirt_bench(writer SOURCES ${PROJECT_SOURCE_DIR}/bench/writer_bench.cc DEPS mirt_daemon)
