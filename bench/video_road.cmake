# The host's picture road at 1080p: grab to sealed datagrams through our capture source, encoder,
# shards and sealer, against a bare ximagesrc ! x264enc pipeline (on an Xvfb of its own, with a
# drawing process of its own).
tl_bench(video_road_bench
  SOURCES video_road_bench.cpp capture_rig.cpp
  DEPS tl_capture tl_core_fec tl_proto_secure tl_testing)
