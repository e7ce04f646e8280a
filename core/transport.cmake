# UDP socket and candidates, the QUIC layer on ngtcp2 + GnuTLS, the datagram sockets under it
# (UDP, TCP relay tunnel, impairment for tests) and the QUIC endpoints of host and viewer.
tl_library(tl_core_transport
  SOURCES datagram_socket.cpp quic_tls.cpp quic_conn.cpp quic.cpp tcp_relay.cpp transport.cpp
  DEPS tl_base PkgConfig::NGTCP2 PkgConfig::GNUTLS)

tl_test(core_quic_test
  SOURCES tests/quic_test.cpp
  DEPS tl_core_transport
  LABELS unit
  TIMEOUT 180)

tl_test(core_tcp_relay_test
  SOURCES tests/tcp_relay_test.cpp
  DEPS tl_core_transport
  LABELS unit
  TIMEOUT 120)

tl_test(core_transport_netns_test
  SOURCES tests/transport_netns_test.cpp
  DEPS tl_core_transport
  LABELS e2e
  TIMEOUT 120)
