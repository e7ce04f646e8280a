# Session messages, sound datagrams, page forms and access tickets from untrusted input.
tl_fuzz(fuzz_session
  SOURCES session_fuzz.cpp
  DEPS tl_proto_session)
