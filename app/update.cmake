# The self-updater's core: the release manifest and its versions, the minisign check of
# packages, the check and download from the release server, the write probe and the
# replacement of the AppImage. Its requests go through the account client (the one HTTP client).
tl_library(tl_app_updater
  SOURCES updater/release.cpp updater/minisign.cpp updater/download.cpp updater/install.cpp updater/updater.cpp
  DEPS tl_app_account tl_app_host tl_app_tray tl_app_dispatch tl_app_shell tl_base PkgConfig::SODIUM
       nlohmann_json::nlohmann_json fmt::fmt)
# Test builds may point the updater at a loopback release server (TESSALINE_TEST_UPDATE_ENDPOINT).
if(TL_TESTS)
  target_compile_definitions(tl_app_updater PRIVATE TL_TESTS=1)
endif()

tl_test(update_release_test
  SOURCES tests/update_release_test.cpp
  DEPS tl_app_updater
  LABELS unit)

# Keys and signatures are made by the real minisign tool.
tl_test(update_minisign_test
  SOURCES tests/update_minisign_test.cpp
  DEPS tl_app_updater
  LABELS e2e)

# Against release-lab on loopback, packages signed by the minisign tool.
tl_test(update_download_test
  SOURCES tests/update_download_test.cpp
  DEPS tl_app_updater tl_tools_release_lab
  LABELS e2e
  TIMEOUT 120)

# Real folders; as root, read-only tmpfs mounts.
tl_test(update_install_test
  SOURCES tests/update_install_test.cpp
  DEPS tl_app_updater
  LABELS e2e)

# The updater as the program runs it: release-lab, packages signed by the minisign tool, an
# AppImage that is a script in a scratch folder, a virtual clock.
tl_test(update_flow_test
  SOURCES tests/update_flow_test.cpp
  DEPS tl_app_updater tl_tools_release_lab
  LABELS e2e
  TIMEOUT 300)

# The banner of the real main page: the program in-process on a private desktop, pointed at
# release-lab. WebKit runs its pages in web processes of its own that the sanitizer build cannot
# instrument: nosan.
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(update_window_test
    SOURCES tests/update_window_test.cpp
    DEPS tl_app_run tl_app_updater tl_tools_release_lab tl_testing_desktop
    LABELS e2e nosan
    TIMEOUT 600)
endif()
