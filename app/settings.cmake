# The settings file, the log and the watchdog.
tl_library(tl_app_settings
  SOURCES settings.cpp
  DEPS tl_base tl_base_private_file tl_proto_session nlohmann_json::nlohmann_json)

tl_library(tl_app_log
  SOURCES applog.cpp watchdog.cpp
  DEPS tl_base tl_base_private_file spdlog::spdlog dw)
target_compile_definitions(tl_app_log PRIVATE BACKWARD_HAS_DW=1)

tl_test(app_settings_test
  SOURCES tests/settings_test.cpp
  DEPS tl_app_settings)

tl_test(app_log_test
  SOURCES tests/applog_test.cpp tests/watchdog_test.cpp
  DEPS tl_app_log)
if(TARGET app_log_test)
  # One test runs the program itself for its version and start line.
  target_compile_definitions(app_log_test PRIVATE TL_TESSALINE="$<TARGET_FILE:tessaline>")
  add_dependencies(app_log_test tessaline)
endif()
