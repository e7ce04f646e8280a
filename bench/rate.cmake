tl_bench(rate_bench SOURCES rate_bench.cpp DEPS tl_core_host_video)
