# H.264/H.265 bitstream helpers on arbitrary access units (a viewer reads them from its peer).
tl_fuzz(fuzz_bitstream SOURCES bitstream_fuzz.cpp DEPS tl_capture_bitstream)
