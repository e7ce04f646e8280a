tl_library(tl_core_rec_fmp4 SOURCES rec_fmp4.cpp DEPS)
target_include_directories(tl_core_rec_fmp4 PUBLIC ${PROJECT_SOURCE_DIR})
tl_library(tl_core_rec_aac SOURCES rec_aac.cpp DEPS tl_base PkgConfig::GST)
tl_library(tl_core_rec SOURCES rec.cpp
  DEPS tl_base tl_core_rec_fmp4 tl_core_rec_aac tl_capture_bitstream tl_core_audio)

tl_test(core_rec_fmp4_test SOURCES tests/rec_fmp4_test.cpp DEPS tl_core_rec_fmp4)
tl_test(core_rec_aac_test SOURCES tests/rec_aac_test.cpp DEPS tl_core_rec_aac LABELS e2e)
tl_test(core_rec_test SOURCES tests/rec_test.cpp DEPS tl_core_rec)
tl_test(core_rec_e2e_test SOURCES tests/rec_e2e_test.cpp ${PROJECT_SOURCE_DIR}/capture-engine/tests/xvfb.cpp
  DEPS tl_core_rec tl_capture LABELS e2e)
