# The process list with 2,000 extra processes, against a bare read of the same /proc files.
tl_bench(manage_bench SOURCES manage_bench.cpp DEPS tl_core_services_manage)
