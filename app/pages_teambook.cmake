# The teambook window in the real shell window, with a scripted backend: a screenshot, and a
# drag with the X pointer from a row to a company. WebKit runs pages in web processes of its own
# that the sanitizer build cannot instrument: nosan.
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(pages_teambook_test
    SOURCES tests/pages_teambook_test.cpp
    DEPS tl_app_shell tl_app_pages tl_testing_desktop
    LABELS e2e nosan
    TIMEOUT 600)
endif()
