# The viewer session's clipboard: local changes to the host, the loop's clipboard rows and the
# clipboard and file batches.
target_sources(tl_core_viewer PRIVATE clipboard.cpp)
target_link_libraries(tl_core_viewer PUBLIC tl_core_services_clipboard)

tl_test(core_viewer_clipboard_test
  SOURCES tests/clipboard_test.cpp
  DEPS tl_core_viewer
  LABELS unit)
