# release-lab: the stand-in release server for the updater's tests (library, in-process).
tl_library(tl_tools_release_lab
  SOURCES release-lab/lab.cpp
  DEPS tl_base tl_tools_https_lab)
