tl_fuzz(fuzz_wire SOURCES wire_fuzz.cpp DEPS tl_proto_wire)
