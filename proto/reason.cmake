# The reasons of errand and management failures and their words on the wire.
tl_library(tl_proto_reason
  SOURCES reason.cpp
  DEPS tl_base)

tl_test(proto_reason_test
  SOURCES tests/reason_test.cpp
  DEPS tl_proto_reason)
