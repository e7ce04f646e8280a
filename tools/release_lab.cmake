# release-lab: the stand-in release server for the updater (library for tests, program for the
# test build of the program and for people).
tl_library(tl_tools_release_lab
  SOURCES release-lab/lab.cpp
  DEPS tl_base tl_tools_https_lab)

if(NOT TL_FUZZ)
  # Lands in <build>/tools/release-lab.
  add_executable(release-lab release-lab/main.cpp)
  target_compile_options(release-lab PRIVATE ${TL_WARNINGS})
  target_link_libraries(release-lab PRIVATE tl_tools_release_lab)

  # The program as it is run, asked with curl.
  tl_test(tools_release_lab_test
    SOURCES tests/release_lab_test.cpp
    DEPS tl_base
    LABELS e2e
    TIMEOUT 60)
  if(TARGET tools_release_lab_test)
    target_compile_definitions(tools_release_lab_test PRIVATE RELEASE_LAB="$<TARGET_FILE:release-lab>")
    add_dependencies(tools_release_lab_test release-lab)
  endif()
endif()
