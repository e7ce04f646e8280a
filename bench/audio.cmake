tl_bench(audio_bench
  SOURCES audio_bench.cpp
  DEPS tl_core_sound benchmark::benchmark)
