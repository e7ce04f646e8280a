# The session's management requests: rights, management jobs and the restart step.
tl_library(tl_core_host_manage
  SOURCES manage_kit.cpp
  DEPS tl_core_host tl_core_services_manage)

tl_test(core_host_manage_test
  SOURCES tests/manage_kit_test.cpp
  DEPS tl_core_host_manage tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 180)
