# The device signing key file.
tl_library(tl_core_identity
  SOURCES identity.cpp
  DEPS tl_base tl_proto_wire PkgConfig::SODIUM)

tl_test(core_identity_test
  SOURCES tests/identity_test.cpp
  DEPS tl_core_identity
  LABELS unit)
