# QUIC driver on loopback: delivered datagrams per second against a plain UDP loop, and stream
# throughput.
tl_bench(quic_bench SOURCES quic_bench.cpp DEPS tl_core_net)
