# The viewer's print jobs: download, PDF check and `lp`.
target_sources(tl_core_viewer PRIVATE print_job.cpp)
target_link_libraries(tl_core_viewer PUBLIC tl_core_services_print)

tl_test(core_viewer_print_test
  SOURCES tests/print_job_test.cpp
  DEPS tl_core_viewer
  LABELS unit)

# The session's print offers against the scripted host.
tl_test(core_viewer_print_session_test
  SOURCES tests/print_session_test.cpp
  DEPS tl_core_viewer tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 180)
