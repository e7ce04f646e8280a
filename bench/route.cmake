# Route opening on loopback: viewer::open_direct to an open sealed channel (goal 150 ms).
tl_bench(route_bench SOURCES route_bench.cpp DEPS tl_core_route tl_tools_rendezvous_lab)
