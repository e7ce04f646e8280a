# The settings window's team sections in the real shell window, with a scripted backend: a
# screenshot of each. WebKit runs pages in web processes of its own that the sanitizer build
# cannot instrument: nosan.
if(NOT TL_FUZZ AND TL_TESTS)
  tl_test(pages_teamadmin_test
    SOURCES tests/pages_teamadmin_test.cpp
    DEPS tl_app_shell tl_app_pages tl_testing_desktop
    LABELS e2e nosan
    TIMEOUT 600)
endif()
