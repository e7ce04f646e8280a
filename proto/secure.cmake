tl_library(tl_proto_secure
  SOURCES random.cpp secure.cpp secure_handshake.cpp spake2.cpp
  DEPS tl_proto_wire PkgConfig::SODIUM)

tl_test(proto_secure_test
  SOURCES tests/secure_test.cpp tests/handshake_test.cpp
  DEPS tl_proto_secure tl_proto_session)

tl_test(proto_spake2_test
  SOURCES tests/spake2_test.cpp
  DEPS tl_proto_secure tl_proto_session)

tl_test(proto_spake2_interop_test
  SOURCES tests/spake2_interop_test.cpp
  DEPS tl_proto_secure tl_proto_session
  LABELS e2e
  TIMEOUT 120)
