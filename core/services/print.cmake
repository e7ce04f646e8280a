# Remote printing: the host's spool watcher and the viewer's filter, consent gate and `lp` call.
tl_library(tl_core_services_print
  SOURCES print.cpp
  DEPS tl_base tl_proto_session tl_core_services_files)

tl_test(core_services_print_test
  SOURCES tests/print_test.cpp
  DEPS tl_core_services_print
  LABELS unit)
