# Clipboard: contents and fingerprints, the X11 board and file owner, pictures as PNG, file
# offers, and the synchroniser that keeps host and viewer in step.
tl_library(tl_core_services_clipboard
  SOURCES clipboard.cpp clipboard_png.cpp clipboard_x11.cpp clipboard_sync.cpp x11_files.cpp
  DEPS tl_base tl_proto_session tl_capture PkgConfig::XCB PkgConfig::PNG)

tl_test(core_services_clipboard_test
  SOURCES tests/clipboard_content_test.cpp tests/clipboard_png_test.cpp tests/clipboard_sync_test.cpp
  DEPS tl_core_services_clipboard
  LABELS unit)

tl_test(core_services_clipboard_x11_test
  SOURCES tests/clipboard_x11_test.cpp tests/x11_files_test.cpp
  DEPS tl_core_services_clipboard
  LABELS e2e
  TIMEOUT 120)
