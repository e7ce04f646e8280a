# One change of a full connection history (copied, written, announced) against a plain private
# write of the same bytes.
tl_bench(history_bench SOURCES history_bench.cpp DEPS tl_app_history tl_app_store)
