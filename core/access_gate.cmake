# The access gate of hosts bound to an organisation.
tl_library(tl_core_access_gate
  SOURCES access_gate.cpp
  DEPS tl_proto_session)

tl_test(core_access_gate_test
  SOURCES tests/access_gate_test.cpp
  DEPS tl_core_access_gate
  LABELS unit)
