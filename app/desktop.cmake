# The program's state object, the pages' command dispatcher and the settings commands; the start
# of the program (its command table, set-up, second starts, deep links, background tasks).
tl_library(tl_app_dispatch
  SOURCES app_state.cpp dispatch.cpp commands_settings.cpp
  DEPS tl_app_settings tl_app_store tl_app_shell tl_core_route tl_core_viewer tl_core_trust tl_core_sound tl_proto_session tl_base
       nlohmann_json::nlohmann_json)

tl_library(tl_app_run
  SOURCES run.cpp commands.cpp
  DEPS tl_app_dispatch tl_app_account tl_app_history_sync tl_app_viewer tl_app_sound tl_app_host tl_app_host_window_commands tl_app_store tl_app_exit tl_app_tray tl_app_pages tl_app_log tl_app_settings
       tl_app_updater tl_app_shell tl_core_trust tl_core_sound tl_base)

tl_test(app_desktop_test
  SOURCES tests/dispatch_test.cpp tests/app_state_test.cpp tests/commands_settings_test.cpp tests/run_test.cpp
          tests/task_owner_test.cpp
  DEPS tl_app_run tl_app_dispatch)

# The pages' list of commands against the program's table and the page sources (frontend/src):
# no page calls a command the program does not serve, and every served command is listed.
tl_test(app_command_list_test
  SOURCES tests/command_list_test.cpp
  DEPS tl_app_run tl_app_dispatch)

# The real start in a private desktop. WebKit runs its pages in web processes of its own that
# the sanitizer build cannot instrument, and GTK keeps process-long allocations the leak checker
# reports: nosan.
tl_test(app_start_test
  SOURCES tests/start_test.cpp
  DEPS tl_app_run tl_testing_desktop
  LABELS e2e nosan
  TIMEOUT 600)
if(TARGET app_start_test)
  target_compile_definitions(app_start_test PRIVATE TL_TESSALINE="$<TARGET_FILE:tessaline>")
  add_dependencies(app_start_test tessaline)
endif()
