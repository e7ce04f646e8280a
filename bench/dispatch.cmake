# The pages' command dispatcher against the bare shell echo.
tl_bench(dispatch_bench SOURCES dispatch_bench.cpp DEPS tl_app_run tl_app_dispatch)
