# Sign-in, the team's policy, held sessions, the site pages and share links: their tests against
# the account-lab (the commands are part of tl_app_account).
tl_test(app_account_flows_test
  SOURCES account/tests/sign_in_test.cpp account/tests/policy_site_test.cpp
  DEPS tl_app_account tl_app_viewer tl_tools_account_lab
  LABELS unit
  TIMEOUT 300)
