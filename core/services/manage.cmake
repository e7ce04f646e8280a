# Management of the host by the viewer: what is offered.
tl_library(tl_core_services_manage
  SOURCES manage.cpp)

tl_test(core_services_manage_test
  SOURCES tests/manage_test.cpp
  DEPS tl_core_services_manage
  LABELS unit)
