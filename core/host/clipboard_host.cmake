# The host session's clipboard: the watcher's callback, the loop's clipboard handlers and the
# picture task.
tl_library(tl_core_host_clipboard
  SOURCES clipboard_kit.cpp
  DEPS tl_core_host tl_core_services_clipboard)

tl_test(core_host_clipboard_test
  SOURCES tests/clipboard_host_test.cpp
  DEPS tl_core_host_clipboard
  LABELS unit)

# The clipboard of a real session over loopback QUIC, on a private Xvfb with xclip.
tl_test(core_host_clipboard_e2e_test
  SOURCES tests/clipboard_session_e2e_test.cpp
  DEPS tl_core_host_clipboard tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 240)
