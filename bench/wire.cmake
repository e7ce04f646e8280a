tl_bench(wire_bench SOURCES wire_bench.cpp DEPS tl_proto_wire benchmark::benchmark)
