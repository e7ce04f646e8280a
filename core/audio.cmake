# The modem ring tone is a recording (sounds/modem56k.ul, made by sounds/make-modem56k.sh);
# it is compiled into the program as a byte array generated here.
set(_tl_modem_ul ${CMAKE_CURRENT_SOURCE_DIR}/sounds/modem56k.ul)
set(_tl_modem_cpp ${CMAKE_CURRENT_BINARY_DIR}/audio_modem56k.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tl_modem_ul})
file(READ ${_tl_modem_ul} _tl_modem_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _tl_modem_bytes "${_tl_modem_hex}")
file(CONFIGURE OUTPUT ${_tl_modem_cpp} CONTENT
"// Generated from core/sounds/modem56k.ul by core/audio.cmake.
#include <cstddef>
#include <cstdint>
namespace core::audio {
extern const std::uint8_t kModem56k[];
extern const std::size_t kModem56kSize;
const std::uint8_t kModem56k[] = {${_tl_modem_bytes}};
const std::size_t kModem56kSize = sizeof kModem56k;
}
")

tl_library(tl_core_audio
  SOURCES audio_adpcm.cpp audio_alsa.cpp audio_device.cpp audio_capture.cpp audio_player.cpp audio_thread.cpp
          audio_tones.cpp audio_chime.cpp audio_tap.cpp avsync.cpp ${_tl_modem_cpp}
  DEPS tl_base tl_proto_session PkgConfig::ALSA)

tl_test(core_audio_test
  SOURCES tests/audio_codec_test.cpp tests/audio_capture_test.cpp tests/audio_player_test.cpp
          tests/audio_tones_test.cpp tests/avsync_test.cpp tests/audio_tap_test.cpp
  DEPS tl_core_audio)

tl_test(core_audio_e2e_test
  SOURCES tests/audio_alsa_test.cpp
  DEPS tl_core_audio
  LABELS e2e TIMEOUT 120)
