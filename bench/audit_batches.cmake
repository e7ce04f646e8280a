# The audit log's batching of a full history against one serialisation of its body.
tl_bench(audit_batches_bench SOURCES audit_batches_bench.cpp DEPS tl_app_account_history tl_app_history_items)
