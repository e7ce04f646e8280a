# The session's sound: the sound sender, the datagram receiver and its players, the system
# sound, the host microphone and the loop's sound messages, with their tests.
tl_library(tl_core_host_sound
  SOURCES sound_sender.cpp sound_player.cpp voice.cpp
  DEPS tl_core_host tl_core_sound tl_core_record tl_core_net tl_proto_secure)

tl_test(core_host_sound_test
  SOURCES tests/sound_sender_test.cpp tests/sound_player_test.cpp
  DEPS tl_core_host_sound
  LABELS unit)

# On real ALSA in user space: a test configuration of file and null PCMs, sine inputs from sox.
tl_test(core_host_sound_alsa_test
  SOURCES tests/sound_session_test.cpp
  DEPS tl_core_host_sound
  LABELS e2e
  TIMEOUT 180)
