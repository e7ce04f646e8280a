#include "core/sound/capture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace audio = core::audio;

TEST(PacketFormat, DerivedFromDeviceRate) {
  struct Case {
    std::uint32_t rate, decimation, out_rate;
    std::size_t frames;
  };
  const Case cases[] = {{8000, 1, 8000, 160},    {11025, 1, 11025, 220}, {44100, 1, 44100, 882},
                        {48000, 1, 48000, 960},  {88200, 2, 44100, 882}, {96000, 2, 48000, 960},
                        {176400, 4, 44100, 882}, {192000, 4, 48000, 960}};
  for (auto c : cases) {
    auto f = audio::PacketFormat::derive(c.rate, 2);
    EXPECT_EQ(f.decimation, c.decimation) << c.rate;
    EXPECT_EQ(f.out_rate, c.out_rate) << c.rate;
    EXPECT_EQ(f.frames_per_packet, c.frames) << c.rate;
  }
  EXPECT_EQ(audio::PacketFormat::derive(48000, 0).out_channels, 1u);
  EXPECT_EQ(audio::PacketFormat::derive(48000, 1).out_channels, 1u);
  EXPECT_EQ(audio::PacketFormat::derive(48000, 6).out_channels, 2u);
  EXPECT_EQ(audio::PacketFormat::derive(std::numeric_limits<std::uint32_t>::max(), 2).decimation, 65536u);
}

TEST(CaptureConversion, EveryDeviceFormatTo16Bit) {
  EXPECT_EQ(audio::to_i16(std::int8_t{-128}), -32768);
  EXPECT_EQ(audio::to_i16(std::int8_t{127}), 32512);
  EXPECT_EQ(audio::to_i16(std::int16_t{-5}), -5);
  EXPECT_EQ(audio::to_i16(audio::Int24{0x123456}), 0x1234);
  EXPECT_EQ(audio::to_i16(audio::Int24{-8388608}), -32768);
  EXPECT_EQ(audio::to_i16(std::int32_t{0x7fffffff}), 32767);
  EXPECT_EQ(audio::to_i16(std::int32_t{-65536}), -1);
  EXPECT_EQ(audio::to_i16(std::uint8_t{0}), -32768);
  EXPECT_EQ(audio::to_i16(std::uint8_t{128}), 0);
  EXPECT_EQ(audio::to_i16(std::uint8_t{255}), 32512);
  EXPECT_EQ(audio::to_i16(std::uint16_t{0}), -32768);
  EXPECT_EQ(audio::to_i16(std::uint16_t{65535}), 32767);
  EXPECT_EQ(audio::to_i16(1.0f), 32767);
  EXPECT_EQ(audio::to_i16(-1.0f), -32768);
  EXPECT_EQ(audio::to_i16(0.5f), 16384);
  EXPECT_EQ(audio::to_i16(-0.00001f), 0);
  EXPECT_EQ(audio::to_i16(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(audio::to_i16(-3.0), -32768);
  EXPECT_EQ(audio::to_i16(0.25), 8192);
}

namespace {

struct Collected {
  std::vector<audio::Packet> packets;
  audio::PacketSink sink() {
    return [this](audio::Packet p) { packets.push_back(std::move(p)); };
  }
};

}  // namespace

TEST(Packer, SixChannelsGiveStereoOfTheFirstTwo) {
  Collected got;
  audio::Packer packer(got.sink(), 6, 48000);
  std::vector<std::int16_t> in;
  for (int f = 0; f < 960; ++f)
    for (int c = 0; c < 6; ++c) in.push_back(static_cast<std::int16_t>(c == 0 ? 1000 : c == 1 ? -2000 : 30000));
  packer.push<std::int16_t>(in);
  ASSERT_EQ(got.packets.size(), 1u);
  EXPECT_EQ(got.packets[0].sample_rate, 48000u);
  EXPECT_EQ(got.packets[0].channels, 2);
  auto pcm = audio::decode(got.packets[0].data, 2);
  ASSERT_EQ(pcm.size(), 1920u);
  EXPECT_EQ(pcm[0], 1000);
  EXPECT_EQ(pcm[1], -2000);
  EXPECT_NEAR(pcm[1918], 1000, 50);
  EXPECT_NEAR(pcm[1919], -2000, 50);
}

TEST(Packer, MonoDeviceGivesMonoPacketsAcrossCallbacks) {
  Collected got;
  audio::Packer packer(got.sink(), 1, 11025);
  std::vector<float> chunk(100, 0.25f);
  for (int i = 0; i < 5; ++i) packer.push<float>(chunk);  // 500 frames: two packets of 220
  ASSERT_EQ(got.packets.size(), 2u);
  EXPECT_EQ(got.packets[1].sample_rate, 11025u);
  EXPECT_EQ(got.packets[1].channels, 1);
  EXPECT_EQ(audio::decode(got.packets[1].data, 1).size(), 220u);
}

TEST(Packer, HighRatesAverageTruncatingTowardZero) {
  Collected got;
  audio::Packer packer(got.sink(), 1, 96000);
  std::vector<std::int16_t> in(1920, 0);
  in[0] = 3;
  in[1] = 4;
  packer.push<std::int16_t>(in);
  ASSERT_EQ(got.packets.size(), 1u);
  EXPECT_EQ(got.packets[0].sample_rate, 48000u);
  // The first packet frame is carried in plain in the payload: (3 + 4) / 2 = 3.
  auto pcm = audio::decode(got.packets[0].data, 1);
  ASSERT_EQ(pcm.size(), 960u);
  EXPECT_EQ(pcm[0], 3);

  // The second frame is coded; check the average itself through a payload that starts there.
  Collected second;
  audio::Packer p2(second.sink(), 1, 96000);
  std::vector<std::int16_t> in2(1920, 0);
  in2[0] = -3;
  in2[1] = -4;
  p2.push<std::int16_t>(in2);
  EXPECT_EQ(audio::decode(second.packets[0].data, 1)[0], -3);
}

TEST(Packer, IncompleteFramesAndPacketsAreDiscarded) {
  Collected got;
  audio::Packer packer(got.sink(), 2, 8000);
  // 159 frames and half a frame: no packet; the half frame is dropped.
  std::vector<std::int16_t> in(159 * 2 + 1, 7);
  packer.push<std::int16_t>(in);
  EXPECT_TRUE(got.packets.empty());
  // One more frame completes the packet of 160 frames.
  packer.push<std::int16_t>(std::vector<std::int16_t>{7, 7});
  ASSERT_EQ(got.packets.size(), 1u);
  EXPECT_EQ(audio::decode(got.packets[0].data, 2).size(), 320u);
}

TEST(Packer, StepIndexesCarryFromPacketToPacket) {
  Collected got;
  audio::Packer packer(got.sink(), 2, 8000);
  std::vector<std::int16_t> in;
  for (int f = 0; f < 480; ++f) {
    in.push_back(static_cast<std::int16_t>((f % 8) < 4 ? 12000 : -12000));
    in.push_back(static_cast<std::int16_t>((f % 16) < 8 ? 3000 : -3000));
  }
  packer.push<std::int16_t>(in);
  ASSERT_EQ(got.packets.size(), 3u);
  // Header: n, then (first sample, index) per channel; the index sits at bytes 4 and 7.
  EXPECT_EQ(got.packets[0].data[4], 0);
  EXPECT_EQ(got.packets[0].data[7], 0);
  audio::StepState state{};
  std::vector<std::int16_t> first(in.begin(), in.begin() + 320);
  audio::encode_from(first, 2, state);
  EXPECT_EQ(got.packets[1].data[4], state[0]);
  EXPECT_EQ(got.packets[1].data[7], state[1]);
  EXPECT_GT(state[0], 0);
}

TEST(Capture, UnsupportedFormatsFailToStart) {
  audio::Device device("null", std::nullopt, true, true);
  for (auto f : {audio::SampleFormat::I64, audio::SampleFormat::U24, audio::SampleFormat::U32, audio::SampleFormat::U64}) {
    bool sink_called = false;
    auto s = audio::start_capture_stream(device, {2, 48000, f}, [&](audio::Packet) { sink_called = true; });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), fmt::format("unsupported capture sample format {}", f));
    EXPECT_FALSE(sink_called);
  }
}

TEST(Source, DebugText) {
  EXPECT_EQ(audio::Source::system().debug(), "System");
  EXPECT_EQ(audio::Source::microphone().debug(), "Microphone(None)");
  EXPECT_EQ(audio::Source::microphone("USB \"Mic\"").debug(), "Microphone(Some(\"USB \\\"Mic\\\"\"))");
}
