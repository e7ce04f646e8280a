# QUIC driver on loopback: datagrams per second and stream throughput.
tl_bench(quic_bench SOURCES quic_bench.cpp DEPS tl_core_net)
