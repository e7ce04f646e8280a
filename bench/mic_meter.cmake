# The microphone test's level meter per captured packet against a bare decode of the packet.
tl_bench(mic_meter_bench SOURCES mic_meter_bench.cpp DEPS tl_app_sound tl_app_shell tl_core_sound)
