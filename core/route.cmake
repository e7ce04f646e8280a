# Route opening between a host and a viewer: punch packets, hole punching, UDP and TCP relays,
# both sides' route procedures, the connection trace and the short error codes.
tl_library(tl_core_route
  SOURCES diag.cpp error.cpp punch.cpp host_route.cpp viewer_route.cpp
  DEPS tl_base tl_proto_wire tl_proto_secure tl_core_rendezvous tl_core_transport)

tl_test(core_route_test
  SOURCES tests/route_test.cpp
  DEPS tl_core_route
  LABELS unit
  TIMEOUT 120)

tl_test(core_route_lab_test
  SOURCES tests/route_lab_test.cpp
  DEPS tl_core_route tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 180)

tl_test(core_route_netns_test
  SOURCES tests/route_netns_test.cpp
  DEPS tl_core_route tl_tools_rendezvous_lab
  LABELS e2e
  TIMEOUT 240)
