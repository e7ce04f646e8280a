# Pinned peer keys, reconnect grants and wake-on-LAN.
tl_library(tl_core_pins
  SOURCES store_file.cpp pins.cpp reconnect.cpp
  DEPS tl_base tl_base_private_file tl_proto_wire PkgConfig::SODIUM)

tl_library(tl_core_wol
  SOURCES wol.cpp
  DEPS tl_base)

tl_test(core_pins_test
  SOURCES tests/pins_test.cpp tests/reconnect_test.cpp
  DEPS tl_core_pins
  LABELS unit)

tl_test(core_wol_test
  SOURCES tests/wol_test.cpp
  DEPS tl_core_wol
  LABELS unit)

tl_test(core_wol_netns_test
  SOURCES tests/wol_netns_test.cpp
  DEPS tl_core_wol
  LABELS e2e
  TIMEOUT 120)
