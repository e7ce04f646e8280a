# The viewer's event pump into a page channel against a bare send of the same records.
tl_bench(viewer_pump_bench SOURCES viewer_pump_bench.cpp DEPS tl_app_viewer)
