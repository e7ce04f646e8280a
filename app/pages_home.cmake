# The main window's home screen in the real shell window. WebKit runs pages in web processes of
# its own that the sanitizer build cannot instrument: nosan.
if(NOT TL_FUZZ AND TL_TESTS)
  # With a scripted backend.
  tl_test(pages_home_test
    SOURCES tests/pages_home_test.cpp
    DEPS tl_app_shell tl_app_pages tl_testing_desktop
    LABELS e2e nosan
    TIMEOUT 600)
  # The home screen's picture it leaves is the program's screenshot in its metainfo, which
  # data_install_test checks.
  if(TARGET pages_home_test)
    set(_script ${CMAKE_CURRENT_BINARY_DIR}/pages_home_test_fixtures.cmake)
    file(WRITE ${_script} "foreach(t IN LISTS pages_home_test_TESTS)\n"
      "  if(t STREQUAL \"EmbeddedPages.HomeWindowIsFramelessAndFollowsMaximize\")\n"
      "    set_tests_properties(\"\${t}\" PROPERTIES FIXTURES_SETUP home_screen_picture)\n"
      "  endif()\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
  endif()
  # The host panel against the program's own host on rendezvous-lab: the program in-process on
  # a private desktop.
  tl_test(app_pages_home_host_test
    SOURCES tests/pages_home_host_test.cpp
    DEPS tl_app_run tl_testing_desktop tl_tools_rendezvous_lab
    LABELS e2e nosan
    TIMEOUT 600)
endif()
