# Sign-in, the team's policy, held sessions, the site pages and share links: their tests against
# the account-lab (the commands are part of tl_app_account).
tl_test(app_account_flows_test
  SOURCES account/tests/sign_in_test.cpp account/tests/policy_site_test.cpp
  DEPS tl_app_account tl_app_viewer tl_tools_account_lab
  LABELS unit
  TIMEOUT 300)

# The desktop's real opener with handlers of the test's own, and the real main page's Share: the
# program in-process on a private desktop. WebKit's web processes cannot be instrumented: nosan.
if(NOT TL_FUZZ)
  tl_test(app_account_opener_test
    SOURCES account/tests/opener_test.cpp
    DEPS tl_app_run tl_testing_desktop tl_tools_rendezvous_lab tl_tools_account_lab
    LABELS e2e nosan
    TIMEOUT 600)
endif()

# The main road with a signed-in viewer: the test build of the program as the host, the program
# in-process as the viewer, on rendezvous-lab and account-lab.
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(app_signed_in_road_test
    SOURCES account/tests/signed_in_road_test.cpp
    DEPS tl_app_run tl_testing_desktop tl_tools_rendezvous_lab tl_tools_account_lab
    LABELS e2e nosan
    TIMEOUT 600
    SERIAL)
  if(TARGET app_signed_in_road_test)
    target_compile_definitions(app_signed_in_road_test PRIVATE TL_TESSALINE="$<TARGET_FILE:tessaline>")
    add_dependencies(app_signed_in_road_test tessaline)
  endif()
endif()
