# The self-updater's core: the release manifest and its versions, the minisign check of
# packages, the check and download from the release server, the write probe and the
# replacement of the AppImage. Its requests go through the account client (the one HTTP client).
tl_library(tl_app_updater
  SOURCES updater/release.cpp updater/minisign.cpp updater/download.cpp updater/install.cpp
  DEPS tl_app_account tl_base PkgConfig::SODIUM nlohmann_json::nlohmann_json fmt::fmt)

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
