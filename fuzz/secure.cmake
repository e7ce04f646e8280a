tl_fuzz(fuzz_secure SOURCES secure_fuzz.cpp DEPS tl_proto_secure)
