# The pins and reconnect grants files as found on disk.
tl_fuzz(fuzz_trust_files SOURCES trust_files_fuzz.cpp DEPS tl_core_trust)
