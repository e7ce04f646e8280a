# A whole connection on loopback: viewer::connect by ID to the first VideoFrame, against the
# host core with its full kit on a private Xvfb, and the bare capture and encoder pipeline's
# start to first unit in the same rounds.
tl_bench(viewer_connect_bench SOURCES viewer_connect_bench.cpp
         DEPS tl_core_viewer tl_core_host_kit tl_tools_rendezvous_lab tl_testing tl_capture)
