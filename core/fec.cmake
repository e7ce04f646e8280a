tl_library(tl_core_fec
  SOURCES rs16.cpp fec.cpp
  DEPS tl_base)

tl_test(rs16_test
  SOURCES tests/rs16_test.cpp
  DEPS tl_core_fec)

tl_test(fec_test
  SOURCES tests/fec_test.cpp
  DEPS tl_core_fec)
