# Input injection on X11 (the injector thread on XTEST and the own-window guard) and the small
# host services around it: pop-up places, text-focus watcher, installed apps, phone-screen
# registry.
pkg_check_modules(TL_GLIB REQUIRED IMPORTED_TARGET glib-2.0)

tl_library(tl_core_services_input
  SOURCES input.cpp input_xtest.cpp own_window.cpp popups.cpp text_focus.cpp host_apps.cpp phone_screen.cpp
  DEPS tl_base tl_proto_session tl_core_session tl_capture PkgConfig::XCB PkgConfig::TL_GLIB)

tl_test(core_services_input_test
  SOURCES tests/input_test.cpp tests/popups_test.cpp tests/text_focus_test.cpp tests/host_apps_test.cpp
  DEPS tl_core_services_input
  LABELS unit)

# Against a real Xvfb started by each test.
tl_test(core_services_input_x11_test
  SOURCES tests/input_x11_test.cpp tests/own_window_test.cpp
  DEPS tl_core_services_input
  LABELS e2e
  TIMEOUT 120)
