# Errands: the host's errand server with its file, program, power and system errands, uploads and
# installers, the screenshot, the health report, system updates and app-only mode's rules.
tl_library(tl_core_services_errand
  SOURCES errand.cpp errand_files.cpp install.cpp screenshot.cpp health.cpp sysupdate.cpp device_screen.cpp
  DEPS tl_base tl_proto_session tl_core_host tl_core_services_files tl_core_services_input tl_core_services_manage tl_capture
       PkgConfig::PNG PkgConfig::ICU)

tl_test(core_services_errand_test
  SOURCES tests/errand_rules_test.cpp tests/errand_files_test.cpp tests/errand_health_test.cpp
          tests/errand_serve_test.cpp
  DEPS tl_core_services_errand
  LABELS unit)

# Errands end to end: the real host with the errand server and the viewer's errand steps over
# loopback QUIC with rendezvous-lab.
tl_test(core_services_errand_e2e_test
  SOURCES tests/errand_e2e_test.cpp
  DEPS tl_core_services_errand tl_core_viewer_errand tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 300)

# The screenshot errand against a private Xvfb.
tl_test(core_services_errand_x11_test
  SOURCES tests/errand_screenshot_test.cpp
  DEPS tl_core_services_errand tl_testing
  LABELS e2e
  TIMEOUT 120)
