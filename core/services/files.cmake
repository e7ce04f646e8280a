# File names and folders, and whole files sent and received through a session.
tl_library(tl_core_services_files
  SOURCES files.cpp file_transfer.cpp
  DEPS tl_base tl_proto_session tl_core_session PkgConfig::ICU)

tl_test(core_services_files_test
  SOURCES tests/files_names_test.cpp tests/files_folders_test.cpp tests/files_transfer_test.cpp
  DEPS tl_core_services_files
  LABELS unit)
