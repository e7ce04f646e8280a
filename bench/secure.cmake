tl_bench(secure_bench SOURCES secure_bench.cpp DEPS tl_proto_secure)
