# The sealed session stream's receiver: framing, partial frames across reads, opening.
tl_fuzz(fuzz_sealed_stream SOURCES sealed_stream_fuzz.cpp DEPS tl_proto_secure)
