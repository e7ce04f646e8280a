tl_library(tl_base_private_file
  SOURCES private_file.cpp
  DEPS tl_base)

tl_test(base_private_file_test
  SOURCES tests/private_file_test.cpp
  DEPS tl_base_private_file
  LABELS unit)
