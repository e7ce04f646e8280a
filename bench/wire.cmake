tl_bench(wire_bench SOURCES wire_bench.cpp DEPS tl_proto_session tl_proto_wire)
