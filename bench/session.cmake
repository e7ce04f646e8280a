# A whole session on loopback at 720p and 1080p: connect time, picture latency from the grab (and
# from the drawing) to the viewer's reassembled access unit, and CPU per streamed second, against
# the host core with its full kit on a private Xvfb with a drawing process of its own; beside
# each row the bare capture and encoder pipeline on the same screen, and the ratios.
tl_bench(session_bench SOURCES session_bench.cpp capture_rig.cpp
         DEPS tl_core_viewer tl_core_host_kit tl_tools_rendezvous_lab tl_testing tl_capture)
