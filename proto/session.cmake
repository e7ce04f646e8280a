tl_library(tl_proto_session
  SOURCES session.cpp session_json.cpp describe_json.cpp access.cpp hex.cpp
  DEPS tl_proto_wire nlohmann_json::nlohmann_json)

tl_test(proto_session_test
  SOURCES tests/session_test.cpp tests/session_json_test.cpp tests/describe_json_test.cpp tests/video_record_test.cpp tests/access_test.cpp
  DEPS tl_proto_session)
