// An analysis capture's files: the WAV header repair, the description, and the start-up scan of
// the analysis folder with the files' modification times set.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "app/analysis/files.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using app::analysis::Leftover;
using app::analysis::Meta;

constexpr std::int64_t kStart = 1'700'000'000;

// A WAV tap's header with sizes 0, then `data` bytes of sound.
std::string tap_file(std::size_t data) {
  std::string h(44, '\0');
  std::memcpy(h.data(), "RIFF", 4);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  std::memcpy(h.data() + 36, "data", 4);
  return h + std::string(data, '\x01');
}

std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

class AnalysisFiles : public tl_test::ScratchDir {
protected:
  // A capture started at `kStart` whose video was last written `length` seconds later.
  fs::path capture(const std::string& stem, std::int64_t length, std::string kind = "analiz", bool meta = true) {
    const auto video = dir_ / (stem + ".video");
    put(video, "webm");
    put(dir_ / (stem + ".wav"), tap_file(64000));
    if (meta) put(dir_ / (stem + ".json"), app::analysis::meta_text(Meta{kind, 123456789, "Desk", kStart, "en"}));
    set_mtime(video, kStart + length);
    return video;
  }
  static void set_mtime(const fs::path& p, std::int64_t unix) {
    const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unix));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(AnalysisFiles, FixWavWritesTheSizesOfTheSoundInTheFile) {
  struct Case {
    std::size_t data;
    std::uint64_t seconds;
  };
  for (const auto c : {Case{40000, 1}, Case{31999, 0}, Case{0, 0}}) {
    const auto wav = dir_ / "analysis-1-0.wav";
    put(wav, tap_file(c.data));
    const auto fixed = app::analysis::fix_wav(wav);
    ASSERT_TRUE(fixed) << fixed.error().message();
    EXPECT_EQ(*fixed, c.seconds) << c.data;
    const auto text = read(wav);
    EXPECT_EQ(u32_at(text, 4), c.data + 36);
    EXPECT_EQ(u32_at(text, 40), c.data);
    EXPECT_EQ(text.size(), 44 + c.data);
  }
}

TEST_F(AnalysisFiles, FixWavRefusesWhatIsNoTapAndLeavesItAlone) {
  const auto wav = dir_ / "x.wav";
  auto other = tap_file(40000);
  std::memcpy(other.data(), "RIFX", 4);
  put(wav, other);
  auto fixed = app::analysis::fix_wav(wav);
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().message(), "not a tap");
  EXPECT_EQ(read(wav), other);

  put(wav, std::string(43, 'R'));
  fixed = app::analysis::fix_wav(wav);
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().message(), "failed to fill whole buffer");
  EXPECT_FALSE(app::analysis::fix_wav(dir_ / "missing.wav"));
}

TEST_F(AnalysisFiles, DescriptionReadsAsObjectOrArray) {
  const Meta m{"ultra", 987654321, "Bü", -3, "de"};
  const auto text = app::analysis::meta_text(m);
  EXPECT_EQ(text, R"({"kind":"ultra","peerId":987654321,"peerName":"Bü","started":-3,"lang":"de"})");
  EXPECT_EQ(app::analysis::parse_meta(nlohmann::json::parse(text)).value(), m);
  EXPECT_EQ(app::analysis::parse_meta(nlohmann::json::parse(R"(["ultra",987654321,"Bü",-3,"de"])")).value(), m);
  EXPECT_FALSE(app::analysis::parse_meta(nlohmann::json::parse(R"({"kind":"ultra","peerId":1,"peerName":"","started":1})")));
  EXPECT_FALSE(app::analysis::parse_meta(nlohmann::json::parse(R"({"kind":"ultra","peerId":-1,"peerName":"","started":1,"lang":""})")));
}

TEST_F(AnalysisFiles, PathsDifferPerCaptureAndShareTheirStem) {
  const auto [v1, w1] = app::analysis::paths(dir_, kStart);
  const auto [v2, w2] = app::analysis::paths(dir_, kStart);
  EXPECT_NE(v1, v2);
  EXPECT_TRUE(v1.filename().string().starts_with("analysis-1700000000-"));
  EXPECT_EQ(v1.extension(), ".video");
  EXPECT_EQ(w1.stem(), v1.stem());
  EXPECT_EQ(app::analysis::meta_path(v1).filename().string(), v1.stem().string() + ".json");
}

TEST_F(AnalysisFiles, ScanKeepsOnlyCapturesWorthSending) {
  const auto nine = capture("analysis-1-9", 9);
  const auto ten = capture("analysis-1-10", 10);
  capture("analysis-1-11", 600, "fast");
  capture("analysis-1-12", 600, "analiz", false);
  put(dir_ / "analysis-1-13.json", app::analysis::meta_text(Meta{"analiz", 1, "", kStart, "en"}));
  put(dir_ / "analysis-1-14.wav", tap_file(10));
  put(dir_ / "notes.txt", "mine");

  const auto found = app::analysis::leftovers(dir_, 0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Leftover{Meta{"analiz", 123456789, "Desk", kStart, "en"}, ten, dir_ / "analysis-1-10.wav",
                                kStart + 10}));
  EXPECT_EQ(names(), (std::vector<std::string>{"analysis-1-10.json", "analysis-1-10.video", "analysis-1-10.wav",
                                               "notes.txt"}));
  (void)nine;
}

TEST_F(AnalysisFiles, ScanHonoursTheMinimumLength) {
  capture("analysis-2-1", 299);
  capture("analysis-2-2", 300);
  const auto found = app::analysis::leftovers(dir_, 5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].video_path.filename(), "analysis-2-2.video");
}

TEST_F(AnalysisFiles, ScanOfNoFolderFindsNothing) {
  EXPECT_TRUE(app::analysis::leftovers(dir_ / "absent", 0).empty());
  EXPECT_TRUE(app::analysis::leftovers(dir_, 0).empty());
}

}  // namespace
