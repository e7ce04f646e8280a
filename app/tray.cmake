# The tray icon (the shell's tray layer loads the desktop's indicator library at run time), the
# window operations around it, start at login and the link scheme handler.
pkg_check_modules(TL_APP_X11 REQUIRED IMPORTED_TARGET x11)
# The tray's picture is the application icon (data/), rendered at 64 px by the build like the
# icon theme's pictures, and compiled in.
find_program(TL_RSVG_CONVERT rsvg-convert REQUIRED)
set(TL_APP_ICON ${PROJECT_SOURCE_DIR}/data/io.tessaline.Tessaline.svg)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tray_icon.cpp
  COMMAND ${TL_RSVG_CONVERT} -w 64 -h 64 -o ${CMAKE_CURRENT_BINARY_DIR}/tray_icon.png ${TL_APP_ICON}
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_BINARY_DIR}/tray_icon.png -DOUT=${CMAKE_CURRENT_BINARY_DIR}/tray_icon.cpp
          -P ${PROJECT_SOURCE_DIR}/cmake/EmbedTrayPicture.cmake
  DEPENDS ${TL_APP_ICON} ${PROJECT_SOURCE_DIR}/cmake/EmbedTrayPicture.cmake
  VERBATIM)
tl_library(tl_app_shell_tray
  SOURCES shell/tray.cpp ${CMAKE_CURRENT_BINARY_DIR}/tray_icon.cpp shell/system_tray.cpp
  DEPS tl_app_shell tl_base_private_file PkgConfig::TL_APP_X11 ${CMAKE_DL_LIBS})

tl_library(tl_app_tray
  SOURCES tray.cpp autostart.cpp
  DEPS tl_app_shell_tray tl_app_shell tl_base_private_file nlohmann_json::nlohmann_json)
# An installed program finds the installation's desktop entry from its own folder.
file(RELATIVE_PATH _tl_applications ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR}/applications)
target_compile_definitions(tl_app_tray PRIVATE TL_APPLICATIONS_FROM_BINDIR="${_tl_applications}")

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
