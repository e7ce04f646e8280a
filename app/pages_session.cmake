# The main page's viewer session against a real host core on rendezvous-lab: the program
# in-process with its real main page on a private desktop. WebKit runs its pages in web
# processes of its own that the sanitizer build cannot instrument: nosan.
tl_test(app_pages_session_test
  SOURCES tests/pages_session_test.cpp
  DEPS tl_app_run tl_testing_desktop tl_core_host_kit tl_tools_rendezvous_lab
  LABELS e2e nosan
  TIMEOUT 600)
