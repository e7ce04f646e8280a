// Sound as it travels between host and viewer: one packet of 20 ms of ADPCM-coded PCM, the
// session protocol's own sound record.
#pragma once

#include "proto/session_records.hpp"

namespace core::audio {

// `sample_rate` (Hz), `channels` (1 or 2) and `data`, the payload of `encode_from`.
using Packet = proto::AudioPacket;

}  // namespace core::audio
