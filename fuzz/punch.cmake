# Punch packets from anyone, and the addresses a rendezvous server hands out.
tl_fuzz(fuzz_punch SOURCES punch_fuzz.cpp DEPS tl_core_route)
