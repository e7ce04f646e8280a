# session-probe: one side of a whole session from the command line (host or viewer).
if(NOT TL_FUZZ)
  # Lands in <build>/tools/session-probe.
  add_executable(session-probe session-probe/main.cpp)
  target_compile_options(session-probe PRIVATE ${TL_WARNINGS})
  target_link_libraries(session-probe PRIVATE tl_core_viewer tl_core_host_kit tl_core_trust tl_app_log PkgConfig::XCB)

  # The pair on a private Xvfb with user-space ALSA, through rendezvous-lab on 127.0.0.1.
  tl_test(tools_session_probe_test
    SOURCES tests/session_probe_test.cpp
    DEPS tl_tools_rendezvous_lab
    LABELS e2e
    TIMEOUT 300)
  if(TARGET tools_session_probe_test)
    target_compile_definitions(tools_session_probe_test PRIVATE SESSION_PROBE="$<TARGET_FILE:session-probe>")
    add_dependencies(tools_session_probe_test session-probe)
  endif()
endif()
