# The session's chat, notices, ticket renewal and printing rows, and the print-job forwarder.
tl_library(tl_core_host_print
  SOURCES print_kit.cpp
  DEPS tl_core_host tl_core_services_print tl_core_services_files)

tl_test(core_host_print_test
  SOURCES tests/print_kit_test.cpp
  DEPS tl_core_host_print tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 180)
