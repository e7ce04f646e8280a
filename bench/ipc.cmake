tl_bench(ipc_bench SOURCES ipc_bench.cpp DEPS tl_app_shell tl_testing_desktop PkgConfig::BROTLI)
