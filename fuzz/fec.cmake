tl_fuzz(fuzz_fec SOURCES fec_fuzz.cpp DEPS tl_core_fec)
