# The connection history's commands, its items for the account server, the history-sharing
# worker and the team audit log's sender.
include_guard(GLOBAL)

# Which entries go to the account server and the items they become.
tl_library(tl_app_history_items
  SOURCES history/items.cpp
  DEPS tl_app_store tl_proto_session tl_base nlohmann_json::nlohmann_json)

tl_library(tl_app_history_sync
  SOURCES history/commands.cpp history/workers.cpp
  DEPS tl_app_history tl_app_history_items tl_app_account_history tl_app_store tl_app_account tl_app_dispatch tl_app_shell
       tl_core_services_desktop tl_base)

tl_test(app_history_sync_test
  SOURCES history/tests/commands_test.cpp
  DEPS tl_app_history_sync
  LABELS unit)

# The history's bodies for the account server and the audit log's batching.
tl_library(tl_app_account_history
  SOURCES account/history_bodies.cpp
  DEPS tl_app_history_items tl_app_account tl_app_store tl_proto_session tl_base fmt::fmt nlohmann_json::nlohmann_json)

tl_test(app_history_items_test
  SOURCES history/tests/items_test.cpp
  DEPS tl_app_account_history
  LABELS unit)

# The workers against account-lab.
tl_test(app_history_workers_test
  SOURCES history/tests/workers_test.cpp
  DEPS tl_app_history_sync tl_tools_account_lab
  LABELS unit
  TIMEOUT 300)

# A session against a real host core on rendezvous-lab (private Xvfb) with account-lab: the
# session start, the shared history and the audit log.
tl_test(app_history_live_test
  SOURCES history/tests/live_test.cpp
  DEPS tl_app_history_sync tl_app_viewer tl_core_host_kit tl_tools_rendezvous_lab tl_tools_account_lab
  LABELS e2e
  TIMEOUT 300)
