# The session's files: folder listings, downloads and the receiver of uploads.
tl_library(tl_core_host_files
  SOURCES files_kit.cpp
  DEPS tl_core_host tl_core_services_files)

# Files in real sessions: the real host and viewer over loopback QUIC with rendezvous-lab.
tl_test(core_host_files_session_test
  SOURCES tests/files_session_test.cpp
  DEPS tl_core_host_files tl_core_viewer tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 300)
