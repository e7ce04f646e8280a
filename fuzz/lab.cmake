# rendezvous-lab's handling of what clients send: a TCP link's bytes and UDP datagrams.
tl_fuzz(fuzz_lab_tcp SOURCES lab_tcp_fuzz.cpp DEPS tl_tools_rendezvous_lab)
tl_fuzz(fuzz_lab_udp SOURCES lab_udp_fuzz.cpp DEPS tl_tools_rendezvous_lab)
