# The tray icon (the shell's tray layer loads the desktop's indicator library at run time), the
# window operations around it, start at login and the link scheme handler.
pkg_check_modules(TL_APP_X11 REQUIRED IMPORTED_TARGET x11)
tl_library(tl_app_shell_tray
  SOURCES shell/tray.cpp shell/tray_icon.cpp shell/system_tray.cpp
  DEPS tl_app_shell tl_base_private_file PkgConfig::TL_APP_X11 ${CMAKE_DL_LIBS})

tl_library(tl_app_tray
  SOURCES tray.cpp autostart.cpp
  DEPS tl_app_shell_tray tl_app_shell tl_base_private_file nlohmann_json::nlohmann_json)

tl_test(app_tray_test
  SOURCES tests/tray_labels_test.cpp
  DEPS tl_app_tray)

# Window, menu and run events, hiding to the tray and shut-down; the tray's commands.
tl_library(tl_app_exit
  SOURCES exit.cpp tray_commands.cpp
  DEPS tl_app_tray tl_app_dispatch tl_app_shell tl_base)

# The tray, its menu and the exit paths on a real desktop (Xvfb, openbox, a private session bus
# with the test's own StatusNotifierWatcher). WebKit runs its pages in web processes of its own
# that the sanitizer build cannot instrument, and GTK keeps process-long allocations the leak
# checker reports: nosan.
tl_test(app_tray_desktop_test
  SOURCES tests/tray_test.cpp
  DEPS tl_app_exit tl_app_run tl_app_tray tl_app_shell_fixture tl_testing_desktop
  LABELS e2e nosan
  TIMEOUT 600)

# The desktop entries, checked with desktop-file-validate and xdg-mime.
tl_test(app_autostart_test
  SOURCES tests/autostart_test.cpp
  DEPS tl_app_tray
  LABELS e2e)
