# The sound commands of the settings pages (device lists, speaker and microphone, switches, ring
# tones, tone preview, the live microphone test and its level meter).
tl_library(tl_app_sound
  SOURCES sound/commands.cpp sound/meter.cpp
  DEPS tl_app_exit tl_app_dispatch tl_app_shell tl_core_host tl_core_sound tl_base)

# On user-space ALSA: a configuration of `file` and `null` PCMs, pointed to by ALSA_CONFIG_PATH.
tl_test(app_sound_test
  SOURCES tests/sound_commands_test.cpp
  DEPS tl_app_sound tl_app_run tl_app_viewer
  LABELS e2e
  TIMEOUT 300)

# The program in-process with its real windows. WebKit runs its pages in web processes of its own
# that the sanitizer build cannot instrument, and GTK keeps process-long allocations the leak
# checker reports: nosan.
tl_test(app_sound_window_test
  SOURCES tests/sound_window_test.cpp
  DEPS tl_app_run tl_testing_desktop
  LABELS e2e nosan
  TIMEOUT 600)
