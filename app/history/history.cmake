# The connection history's commands, its items for the account server, the history-sharing
# worker and the team audit log's sender.
include_guard(GLOBAL)

tl_library(tl_app_history_sync
  SOURCES history/commands.cpp
  DEPS tl_app_history tl_app_store tl_app_dispatch tl_app_shell tl_base)

tl_test(app_history_sync_test
  SOURCES history/tests/commands_test.cpp
  DEPS tl_app_history_sync
  LABELS unit)
