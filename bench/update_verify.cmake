# The updater's check of a package (size, BLAKE2b-512 prehash, both Ed25519 signatures, the
# trusted comment) against a bare BLAKE2b-512 of the same bytes.
tl_bench(update_verify_bench SOURCES update_verify_bench.cpp DEPS tl_app_updater)
