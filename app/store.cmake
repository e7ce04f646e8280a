# The connection history and the recent devices: their files and the operations on their lists;
# the history's changes as the program makes them (applied, written, announced).
tl_library(tl_app_store
  SOURCES store/history.cpp store/recent.cpp store/state_file.cpp
  DEPS tl_base tl_base_private_file tl_proto_session nlohmann_json::nlohmann_json)

tl_library(tl_app_history
  SOURCES store/history_change.cpp
  DEPS tl_app_store tl_app_dispatch tl_app_shell tl_base)

tl_test(app_store_test
  SOURCES tests/history_test.cpp tests/recent_test.cpp
  DEPS tl_app_history tl_app_store)
