// Program links read back into (device ID, program), and the percent-decoding they use.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "app/links/shortcut_link.hpp"
#include "app/links/url.hpp"

namespace {

using Link = std::optional<std::pair<std::string, std::string>>;

Link read(const std::string& text) {
  const auto url = app::links::parse_url(text);
  if (!url) return std::nullopt;
  return app::shortcut::parse(*url);
}

std::string repeated(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ProgramLink, ReadsTheDeviceAndTheProgram) {
  const std::pair<std::string, Link> rows[] = {
      {"tessaline://app/123-456-789/Calc", Link({"123456789", "Calc"})},
      {"tessaline://app//123456789/Calc/", Link({"123456789", "Calc"})},
      {"tessaline://app/123456789/Calc?x=1#y", Link({"123456789", "Calc"})},
      {"TESSALINE://app/123456789/Calc", Link({"123456789", "Calc"})},
      {"tessaline://app/123456789/Photo%20Editor", Link({"123456789", "Photo Editor"})},
      {"tessaline://app/123456789/Photo Editor", Link({"123456789", "Photo Editor"})},
      {"tessaline://app/123456789/a%2Fb", Link({"123456789", "a/b"})},
      {"tessaline://app/123456789/a/b", Link({"123456789", "a/b"})},
      {"tessaline://app/123456789/a+b", Link({"123456789", "a+b"})},
      {"tessaline://app/123456789/%20%20Calc%E3%80%80", Link({"123456789", "Calc"})},
      {"tessaline://app/123456789/caf%C3%A9", Link({"123456789", "caf\u00e9"})},
      {"tessaline://app/123456789/" + repeated("x", 200), Link({"123456789", repeated("x", 200)})},
      {"tessaline://app/123456789/" + repeated("%C3%A9", 200), Link({"123456789", repeated("\u00e9", 200)})},
      {"tessaline://app/12345678/Calc", std::nullopt},
      {"tessaline://app/1234567890/Calc", std::nullopt},
      {"tessaline://app/12345678a/Calc", std::nullopt},
      {"tessaline://app/123456789", std::nullopt},
      {"tessaline://app/123456789/", std::nullopt},
      {"tessaline://app/123456789/%20", std::nullopt},
      {"tessaline://app/123456789/%0A", std::nullopt},
      {"tessaline://app/123456789/a%0Ab", std::nullopt},
      {"tessaline://app/123456789/%C2%85Calc", std::nullopt},
      {"tessaline://app/123456789/a%2", std::nullopt},
      {"tessaline://app/123456789/a%zz", std::nullopt},
      {"tessaline://app/123456789/%FF", std::nullopt},
      {"tessaline://app/123456789/" + repeated("x", 201), std::nullopt},
      {"tessaline://device/123456789/Calc", std::nullopt},
      {"tessaline://APP/123456789/Calc", std::nullopt},
      {"other://app/123456789/Calc", std::nullopt},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(read(text), want) << text;
}

TEST(ProgramLink, PercentDecodingTakesTwoHexadecimalDigitsAndGivesUtf8) {
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"a%41b", "aAb"}, {"%4a%4A", "JJ"}, {"a+b", "a+b"},     {"", ""},
      {"%", std::nullopt}, {"%4", std::nullopt}, {"%G1", std::nullopt}, {"%C3", std::nullopt},
      {"%C3%A9", "\u00e9"}, {"%ED%A0%80", std::nullopt},  // a surrogate
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(app::shortcut::percent_decode(text), want) << text;
}

}  // namespace
