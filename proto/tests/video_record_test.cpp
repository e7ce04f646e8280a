#include "proto/video_record.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "proto/hex.hpp"
#include "testing/paths.hpp"

namespace {

using proto::codec::Bytes;

// Hexadecimal text as bytes; a test failure for text that is not.
Bytes from_hex_text(const std::string& text) {
  Bytes out(text.size() / 2);
  EXPECT_TRUE(text.size() % 2 == 0 && proto::from_hex_into(text, out)) << text;
  return out;
}

// The pull answer the page's tests read too: the records' fields, and the answer's bytes
// written field by field.
TEST(VideoRecord, TheWriterGivesTheSharedAnswer) {
  std::ifstream file(tl_test::source_dir() / "proto/tests/data/video_records.json");
  ASSERT_TRUE(file);
  std::stringstream text;
  text << file.rdbuf();
  const auto vector = nlohmann::json::parse(text.str());

  Bytes expected;
  for (const auto& chunk : vector.at("answer")) {
    const Bytes b = from_hex_text(chunk.get<std::string>());
    expected.insert(expected.end(), b.begin(), b.end());
  }

  Bytes answer;
  for (const auto& r : vector.at("records")) {
    const Bytes data = from_hex_text(r.at("data").get<std::string>());
    proto::video_record::append(answer, {r.at("key").get<bool>(), r.at("stamp").get<std::uint32_t>(),
                                         r.at("seq").get<std::uint32_t>(), data});
  }
  ASSERT_EQ(vector.at("records").size(), 3u);
  EXPECT_EQ(proto::hex(answer), proto::hex(expected));
}

}  // namespace
