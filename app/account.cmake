# The account server's client (the program's one HTTP client), the account store and the pages'
# team calls.
tl_library(tl_app_account
  SOURCES account/client.cpp account/store.cpp account/team.cpp account/sign_in.cpp account/policy.cpp account/site.cpp
  DEPS tl_app_dispatch tl_app_shell tl_proto_session tl_base PkgConfig::CURL nlohmann_json::nlohmann_json)
# Test builds may point the client at a loopback server (TESSALINE_TEST_ACCOUNT_SERVER).
if(TL_TESTS)
  target_compile_definitions(tl_app_account PRIVATE TL_TESTS=1)
endif()

tl_test(app_account_test
  SOURCES tests/account_client_test.cpp tests/account_store_test.cpp tests/account_team_test.cpp
  DEPS tl_app_account tl_app_viewer tl_tools_account_lab
  LABELS unit
  TIMEOUT 300)

# The client's time-out at its real length (over 20 s).
tl_test(app_account_slow_test
  SOURCES tests/account_timeout_test.cpp
  DEPS tl_app_account tl_tools_account_lab
  LABELS e2e slow
  TIMEOUT 120)
