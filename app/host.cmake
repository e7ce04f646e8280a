# The host side of the program: starting and stopping the host core, its status for the pages,
# its event pump, its commands, the history entries of its sessions and the device ID while
# incoming connections are off.
tl_library(tl_app_host
  SOURCES host/status.cpp host/start.cpp host/pump.cpp host/host_history.cpp host/id_while_off.cpp
  DEPS tl_app_dispatch tl_app_history tl_app_viewer tl_app_tray tl_app_shell tl_app_host_windows tl_app_org_key tl_core_host tl_core_host_kit
       tl_core_host_session tl_core_route tl_core_rendezvous tl_core_trust tl_core_services_desktop
       tl_core_services_files tl_capture tl_proto_wire tl_base)

# Scripted host cores, sounds and windows: the status, the pump, the commands, the history.
tl_test(app_host_test
  SOURCES tests/host_status_test.cpp tests/host_pump_test.cpp tests/host_commands_test.cpp
  DEPS tl_app_host)

# The host side against rendezvous-lab: the device ID while incoming connections are off, and a
# real host core with viewers on a private Xvfb.
tl_test(app_host_lab_test
  SOURCES tests/host_lab_test.cpp
  DEPS tl_app_host tl_core_viewer tl_tools_rendezvous_lab tl_testing
  LABELS e2e
  TIMEOUT 300)

# The test build of the program on a private desktop, pointed at rendezvous-lab. GTK keeps
# process-long allocations the leak checker reports: nosan.
tl_test(app_host_program_test
  SOURCES tests/host_program_test.cpp
  DEPS tl_app_log tl_app_shell tl_core_trust tl_tools_rendezvous_lab tl_testing_desktop
  LABELS e2e nosan
  TIMEOUT 300)
if(TARGET app_host_program_test)
  target_compile_definitions(app_host_program_test PRIVATE TL_TESSALINE="$<TARGET_FILE:tessaline>")
  add_dependencies(app_host_program_test tessaline)
endif()
