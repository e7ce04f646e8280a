# An upload over a loopback QUIC session stream against a plain TCP copy of the same file.
tl_bench(files_bench SOURCES files_bench.cpp DEPS tl_core_services_files tl_core_net tl_core_session tl_proto_secure)
