# The session's app-only rows and follow tick, and its privacy cover's start and answers.
tl_library(tl_core_host_apps
  SOURCES app_only.cpp privacy_task.cpp
  DEPS tl_core_host tl_core_services_errand)

tl_test(core_host_app_only_test
  SOURCES tests/app_only_test.cpp
  DEPS tl_core_host_apps tl_core_host_print tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 180)

tl_test(core_host_privacy_test
  SOURCES tests/privacy_task_test.cpp
  DEPS tl_core_host_apps
  LABELS unit)
