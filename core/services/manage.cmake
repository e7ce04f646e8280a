# Management of the host by the viewer: what is offered, the command runner, the process list,
# power actions and the session's management jobs.
tl_library(tl_core_services_manage
  SOURCES manage.cpp manage_run.cpp processes.cpp power.cpp jobs.cpp
  DEPS tl_base tl_proto_session tl_core_session tl_core_net tl_core_services_files)

tl_test(core_services_manage_test
  SOURCES tests/manage_test.cpp tests/manage_run_test.cpp tests/processes_test.cpp tests/jobs_test.cpp
  DEPS tl_core_services_manage
  LABELS unit)

# A wake-on-LAN job inside network namespaces the test makes.
tl_test(core_services_manage_netns_test
  SOURCES tests/jobs_netns_test.cpp
  DEPS tl_core_services_manage
  LABELS e2e
  TIMEOUT 120)
