# Sound payloads from the peer and device samples into packets.
tl_fuzz(fuzz_audio SOURCES audio_fuzz.cpp DEPS tl_core_sound)
