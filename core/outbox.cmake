# The session outbox (three lanes, one writer into the sealed stream) and the spill sender.
tl_library(tl_core_outbox
  SOURCES outbox.cpp
  DEPS tl_proto_session)

tl_test(core_outbox_test
  SOURCES tests/outbox_test.cpp
  DEPS tl_core_outbox tl_proto_secure
  LABELS unit)
