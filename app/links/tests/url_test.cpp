// The link parser against Node's URL, which follows the URL Standard: every link of
// url_cases.mjs parses (or fails) as Node parses it, with the same scheme, host and path.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/links/url.hpp"
#include "testing/paths.hpp"

namespace {

using nlohmann::json;

std::string node_lines() {
  const auto script = tl_test::source_dir() / "app" / "links" / "tests" / "url_cases.mjs";
  FILE* p = ::popen(("node '" + script.string() + "'").c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(p), 0) << "node " << script;
  return out;
}

TEST(Url, LinksParseAsNodesUrlParsesThem) {
  std::istringstream lines(node_lines());
  int rows = 0;
  for (std::string line; std::getline(lines, line);) {
    const json row = json::parse(line);
    const std::string input = row["in"];
    ++rows;
    const auto url = app::links::parse_url(input);
    if (row.contains("fail")) {
      EXPECT_FALSE(url) << json(input).dump() << " parsed";
      continue;
    }
    ASSERT_TRUE(url) << json(input).dump() << " failed";
    EXPECT_EQ(url->scheme, row["scheme"]) << json(input).dump();
    EXPECT_EQ(url->host.value_or(""), row["host"]) << json(input).dump();
    EXPECT_EQ(url->path, row["path"]) << json(input).dump();
  }
  EXPECT_GE(rows, 40) << "node gave too few lines";
}

// What Node's fields do not tell apart: no host at all, and the parts a link's meaning ignores.
TEST(Url, KeepsTheAuthorityApartFromThePath) {
  const auto opaque = app::links::parse_url("tessaline:connect/1");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host);
  const auto empty = app::links::parse_url("tessaline:///x");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->host, "");
  const auto full = app::links::parse_url("tessaline://u:p@connect:99/1?a=b#c");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->username, "u");
  EXPECT_EQ(full->password, "p");
  EXPECT_EQ(full->port, 99);
  EXPECT_EQ(full->query, "a=b");
  EXPECT_EQ(full->fragment, "c");
}

}  // namespace
