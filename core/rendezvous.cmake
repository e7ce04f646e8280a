# The rendezvous server link, and the built-in trust anchors of its TLS.
#
# The anchors are the root certificates of the system's ca-certificates bundle at build time,
# compiled into the program; the running program never reads the system store. This file is
# also the generator script (run with cmake -P) that turns the bundle into a source file.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${BUNDLE}" _bundle)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" _certs "${_bundle}")
  list(LENGTH _certs _count)
  if(_count EQUAL 0)
    message(FATAL_ERROR "no certificates in ${BUNDLE}")
  endif()
  set(_out "// Generated from ${BUNDLE} at build time; do not edit.\n")
  string(APPEND _out "#include \"core/rendezvous.hpp\"\n\nnamespace core {\nnamespace {\n")
  string(APPEND _out "constexpr std::string_view anchors[${_count}] = {\n")
  foreach(_c IN LISTS _certs)
    string(APPEND _out "R\"tlpem(${_c}\n)tlpem\",\n")
  endforeach()
  string(APPEND _out "};\n}  // namespace\n\n")
  string(APPEND _out "std::span<const std::string_view> builtin_anchor_pems() { return anchors; }\n\n}  // namespace core\n")
  file(WRITE "${OUT}.tmp" "${_out}")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

set(TL_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
    "PEM bundle of public root authorities compiled into the program as TLS trust anchors")
set(_tl_anchors_cpp ${CMAKE_CURRENT_BINARY_DIR}/builtin_anchors.cpp)
add_custom_command(
  OUTPUT ${_tl_anchors_cpp}
  COMMAND ${CMAKE_COMMAND} -DBUNDLE=${TL_CA_BUNDLE} -DOUT=${_tl_anchors_cpp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/rendezvous.cmake
  DEPENDS ${TL_CA_BUNDLE} ${CMAKE_CURRENT_SOURCE_DIR}/rendezvous.cmake
  COMMENT "Embedding the TLS trust anchors from ${TL_CA_BUNDLE}"
  VERBATIM)

tl_library(tl_core_rendezvous
  SOURCES rendezvous.cpp server_io.cpp
  DEPS tl_base tl_proto_wire OpenSSL::SSL OpenSSL::Crypto)
if(TARGET tl_core_rendezvous)
  # Added here rather than above: the file exists only once the build has made it.
  target_sources(tl_core_rendezvous PRIVATE ${_tl_anchors_cpp})
endif()

tl_test(core_rendezvous_test
  SOURCES tests/rendezvous_test.cpp
  DEPS tl_core_rendezvous tl_tools_rendezvous_lab
  LABELS unit
  TIMEOUT 120)
