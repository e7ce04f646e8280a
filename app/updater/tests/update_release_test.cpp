#include "app/updater/release.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ostream>

namespace app::updater {
void PrintTo(const Version& v, std::ostream* os) { *os << v.text(); }
}  // namespace app::updater

namespace {

using app::updater::Version;

Version ver(std::string_view s) {
  auto v = Version::parse(s);
  EXPECT_TRUE(v) << s << ": " << (v ? "" : v.error().message());
  return v ? *v : Version{};
}

TEST(UpdateVersion, OrdersBySemanticRules) {
  struct Case {
    const char* lower;
    const char* higher;
  } cases[] = {
      {"2.1.0", "2.2.0"},        {"2.9.0", "2.10.0"},          {"1.99.99", "2.0.0"},
      {"2.2.0", "2.2.1"},        {"2.2.0-rc.1", "2.2.0"},      {"2.2.0-alpha", "2.2.0-alpha.1"},
      {"2.2.0-alpha.1", "2.2.0-alpha.beta"}, {"2.2.0-beta.2", "2.2.0-beta.11"}, {"2.2.0-rc.1", "2.2.0-rc1"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(ver(c.lower), ver(c.higher)) << c.lower << " < " << c.higher;
    EXPECT_GT(ver(c.higher), ver(c.lower)) << c.higher << " > " << c.lower;
  }
  EXPECT_EQ(ver("2.2.0+build.7"), ver("2.2.0"));
  EXPECT_EQ(ver("3.4.5-rc.2+x").text(), "3.4.5-rc.2+x");
}

TEST(UpdateVersion, RefusesMalformedTexts) {
  for (const char* bad : {"", "2", "2.2", "2.2.0.1", "v2.2.0", "02.2.0", "2.2.x", "2.2.0-", "2.2.0-rc..1",
                          "2.2.0-01", "2.2.0+", "2.2.0 ", "-1.0.0", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(Version::parse(bad)) << '"' << bad << '"';
  }
}

nlohmann::json good_manifest() {
  return {{"version", "2.2.0"},
          {"url", "https://127.0.0.1:4443/pkg/tessaline-2.2.0.AppImage"},
          {"size", 1234},
          {"signature", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"}};
}

TEST(UpdateManifest, ReadsAllFourFields) {
  auto r = app::updater::parse_manifest(good_manifest().dump());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, "2.2.0");
  EXPECT_EQ(r->parsed, ver("2.2.0"));
  EXPECT_EQ(r->url, "https://127.0.0.1:4443/pkg/tessaline-2.2.0.AppImage");
  EXPECT_EQ(r->size, 1234u);
  EXPECT_EQ(r->signature, good_manifest()["signature"]);
}

TEST(UpdateManifest, RefusesBadManifests) {
  struct Case {
    const char* name;
    std::string body;
    const char* why;
  };
  auto with = [](const char* key, nlohmann::json value) {
    auto j = good_manifest();
    if (value.is_null())
      j.erase(key);
    else
      j[key] = std::move(value);
    return j.dump();
  };
  auto padded = good_manifest();
  padded["padding"] = std::string(app::updater::max_manifest, ' ');
  Case cases[] = {
      {"not json", "{", "not a JSON object"},
      {"array", "[]", "not a JSON object"},
      {"no version", with("version", nullptr), "version"},
      {"bad version", with("version", "2.2"), "bad version"},
      {"no signature", with("signature", nullptr), "signature"},
      {"plain http", with("url", "http://127.0.0.1/pkg"), "not an https address"},
      {"other scheme", with("url", "file:///tmp/pkg"), "not an https address"},
      {"size text", with("size", "1234"), "no size"},
      {"negative size", with("size", -1), "no size"},
      {"empty package", with("size", 0), "package of 0 bytes"},
      {"600 MiB", with("size", 600ull << 20), "package of 629145600 bytes"},
      {"over 64 KiB", padded.dump(), "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto r = app::updater::parse_manifest(c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("manifest: ")) << c.name << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(c.why), std::string::npos) << c.name << ": " << r.error().message();
  }
  // Exactly the cap is still read.
  auto exact = good_manifest();
  exact["padding"] = "";
  std::string body = exact.dump();
  exact["padding"] = std::string(app::updater::max_manifest - body.size(), ' ');
  ASSERT_EQ(exact.dump().size(), app::updater::max_manifest);
  EXPECT_TRUE(app::updater::parse_manifest(exact.dump()));
  EXPECT_TRUE(app::updater::parse_manifest(with("size", app::updater::max_package)));
}

TEST(UpdateManifest, AnswersOnlyANewerRelease) {
  auto body = good_manifest().dump();
  struct Case {
    const char* ours;
    bool offered;
  } cases[] = {{"2.1.0", true}, {"2.2.0-rc.3", true}, {"2.2.0", false}, {"2.2.0+local", false}, {"2.3.0", false}};
  for (const auto& c : cases) {
    auto r = app::updater::newer_release(body, c.ours);
    ASSERT_TRUE(r) << c.ours;
    EXPECT_EQ(r->has_value(), c.offered) << c.ours;
  }
  EXPECT_FALSE(app::updater::newer_release(body, "dev"));
  EXPECT_FALSE(app::updater::newer_release("{}", "2.1.0"));
}

TEST(UpdateManifest, FillsTheEndpointsPlaceholders) {
  struct Case {
    const char* endpoint;
    const char* filled;
  } cases[] = {
      {"https://r.example/release/latest/update-{{target}}-{{arch}}.json",
       "https://r.example/release/latest/update-linux-x86_64.json"},
      {"https://r.example/{{arch}}/{{arch}}.json", "https://r.example/x86_64/x86_64.json"},
      {"https://r.example/latest.json", "https://r.example/latest.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::updater::endpoint_for(c.endpoint), c.filled);
}

}  // namespace
