tl_library(tl_proto_wire
  SOURCES codec.cpp keys.cpp id.cpp rendezvous.cpp frame.cpp
  DEPS tl_base PkgConfig::SODIUM)

tl_test(proto_wire_test
  SOURCES tests/codec_test.cpp tests/frame_test.cpp tests/id_test.cpp tests/rendezvous_test.cpp
  DEPS tl_proto_wire)
