# The connect command to its answer against a bare viewer::connect to its handle, on loopback,
# against the host core with its full kit on a private Xvfb.
tl_bench(app_connect_bench SOURCES app_connect_bench.cpp
         DEPS tl_app_viewer tl_core_viewer tl_core_host_kit tl_tools_rendezvous_lab tl_testing)
