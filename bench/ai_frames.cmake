# The page's pictures for AI summaries stored through `ai_frame` (thinning included) against a
# plain append of the same texts.
tl_bench(ai_frames_bench SOURCES ai_frames_bench.cpp DEPS tl_app_ai tl_app_shell)
