# The viewer session's clipboard: local changes to the host, the loop's clipboard rows and the
# clipboard and file batches.
target_sources(tl_core_viewer PRIVATE clipboard.cpp)
target_link_libraries(tl_core_viewer PUBLIC tl_core_services_clipboard)

tl_test(core_viewer_clipboard_test
  SOURCES tests/clipboard_test.cpp
  DEPS tl_core_viewer
  LABELS unit)

# The clipboard of a real session between two private Xvfb displays: the host core with the
# program's kit, rendezvous-lab on 127.0.0.1, the viewer over loopback QUIC, xclip on both.
tl_test(core_viewer_clipboard_live_test
  SOURCES tests/clipboard_live_test.cpp
  DEPS tl_core_viewer tl_core_host_kit tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 300)
