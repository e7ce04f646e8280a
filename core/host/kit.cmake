# The program's host session kit: every session piece plugged into the session's defaults.
tl_library(tl_core_host_kit
  SOURCES kit.cpp
  DEPS tl_core_host tl_core_host_video tl_core_host_sound tl_core_host_clipboard
       tl_core_host_manage tl_core_services_errand tl_core_host_files tl_core_host_print
       tl_core_host_apps)

# The host's picture in real sessions with the program's kit, on a private Xvfb.
tl_test(core_host_video_e2e_test
  SOURCES tests/video_e2e_test.cpp
  DEPS tl_core_host_kit tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 300)

# The session's sound in real sessions with the program's kit, on real ALSA in user space.
tl_test(core_host_sound_e2e_test
  SOURCES tests/sound_e2e_test.cpp
  DEPS tl_core_host_kit tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 300)
