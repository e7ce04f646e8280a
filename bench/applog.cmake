# Records per second into app.log through the whole log path, against fwrite of the same lines.
tl_bench(applog_bench SOURCES applog_bench.cpp DEPS tl_app_log)
