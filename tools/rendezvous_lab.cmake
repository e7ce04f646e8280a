# rendezvous-lab: the stand-in rendezvous server (library for tests, program for people).
tl_library(tl_tools_rendezvous_lab
  SOURCES rendezvous-lab/lab.cpp
  DEPS tl_base tl_proto_wire tl_core_rendezvous PkgConfig::SODIUM OpenSSL::SSL)

if(NOT TL_FUZZ)
  # Lands in <build>/tools/rendezvous-lab.
  add_executable(rendezvous-lab rendezvous-lab/main.cpp)
  target_compile_options(rendezvous-lab PRIVATE ${TL_WARNINGS})
  target_link_libraries(rendezvous-lab PRIVATE tl_tools_rendezvous_lab)
endif()

tl_test(tools_rendezvous_lab_test
  SOURCES tests/rendezvous_lab_test.cpp
  DEPS tl_tools_rendezvous_lab tl_core_rendezvous
  LABELS unit
  TIMEOUT 120)
