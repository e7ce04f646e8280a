# The TCP relay tunnel's record reader on a stream from the server.
tl_fuzz(fuzz_tcp_tunnel SOURCES tcp_tunnel_fuzz.cpp DEPS tl_core_net)
