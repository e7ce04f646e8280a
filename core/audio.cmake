tl_library(tl_core_audio
  SOURCES audio_adpcm.cpp audio_alsa.cpp audio_device.cpp audio_capture.cpp audio_player.cpp
  DEPS tl_base PkgConfig::ALSA)
