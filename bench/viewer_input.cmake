# `viewer_input` pointer moves through the program's command table into a session's handle, into
# a free and into a congested lane, against an empty synchronous command in the same rounds.
tl_bench(viewer_input_bench SOURCES viewer_input_bench.cpp DEPS tl_app_run tl_app_dispatch tl_core_viewer)
