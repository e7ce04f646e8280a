// The account client against the account-lab on loopback: how answers and failures become
// results, connection reuse, the AI calls, the streamed upload and the raw GET.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "app/account/client.hpp"
#include "app/testing/account_lab_fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/test_certs.hpp"

namespace {

using json = nlohmann::json;
using tools::account_lab::Script;
using Lab = tools::account_lab::Lab;

constexpr const char* kToken = "Tok-9f8e7d6c5b4a";

class AccountClient : public tl_test::AccountLabTest {
protected:
  app::account::JsonResult get(const std::string& path, std::optional<std::string> token = kToken) {
    app::account::Request r;
    r.path = path;
    r.token = std::move(token);
    return wait(client()->call(std::move(r)));
  }
};

// What a call yields: a value, or a failure with this outermost text.
struct Expect {
  std::optional<json> value;
  std::string code;
};

TEST_F(AccountClient, AnswersBecomeValuesOrCodes) {
  struct Row {
    const char* what;
    Script script;
    Expect expect;
  };
  const std::string big(33u << 20, ' ');
  const std::vector<Row> rows = {
      {"204 empty", {.status = 204, .body = ""}, {json(nullptr), ""}},
      {"404 HTML", {.status = 404, .body = "<html>gone</html>", .content_type = "text/html"}, {std::nullopt, "server_error"}},
      {"401 with a code", {.status = 401, .body = R"({"error":"signed_out"})"}, {std::nullopt, "signed_out"}},
      {"500 with a number", {.status = 500, .body = R"({"error":5})"}, {std::nullopt, "server_error"}},
      {"500 with an array", {.status = 500, .body = R"(["error"])"}, {std::nullopt, "server_error"}},
      {"200 with an error member", {.status = 200, .body = R"({"error":"x"})"}, {json{{"error", "x"}}, ""}},
      {"200 array", {.status = 200, .body = "[1,2]"}, {json{1, 2}, ""}},
      {"200 not JSON", {.status = 200, .body = "{"}, {json(nullptr), ""}},
      {"redirect", {.status = 302, .body = ""}, {std::nullopt, "server_error"}},
      {"stalled body 200", {.status = 200, .body = R"({"a":"0123456789"})", .stall_body = true}, {json(nullptr), ""}},
      {"stalled body 404", {.status = 404, .body = R"({"error":"gone"})", .stall_body = true}, {std::nullopt, "server_error"}},
      {"33 MiB on 200", {.status = 200, .body = big}, {json(nullptr), ""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    lab_.script("/v1/probe", row.script);
    const auto r = get("/v1/probe");
    if (row.expect.value) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *row.expect.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(app::account::code_of(r.error()), row.expect.code);
      EXPECT_EQ(r.error().message(), row.expect.code);  // the server's code alone, no cause
    }
  }
}

TEST_F(AccountClient, NoAnswerInTimeIsUnreachableWithItsCause) {
  struct Row {
    const char* what;
    Script script;
  };
  const std::vector<Row> rows = {
      {"head after the limit", {.status = 200, .head_delay = std::chrono::milliseconds(3000)}},
      {"connection closed", {.close = true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    lab_.script("/v1/probe", row.script);
    const auto r = get("/v1/probe");
    ASSERT_FALSE(r);
    EXPECT_EQ(app::account::code_of(r.error()), "server_unreachable");
    EXPECT_GT(r.error().layers().size(), 1u) << r.error().message();
  }
}

TEST_F(AccountClient, AServerWithAnotherAuthorityIsUnreachable) {
  testcerts::Authority other("Someone Else");
  put(ca_file(), other.pem());
  lab_.script("/v1/probe", {.status = 200, .body = "{}"});
  const auto r = get("/v1/probe");
  ASSERT_FALSE(r);
  EXPECT_EQ(app::account::code_of(r.error()), "server_unreachable");
  EXPECT_TRUE(lab_.requests().empty());
}

TEST_F(AccountClient, SendsTheTokenAndBodyAndReusesOneConnection) {
  lab_.script("/v1/echo", {.status = 200, .body = R"({"ok":true})"});
  for (int i = 0; i < 10; ++i) {
    app::account::Request r;
    r.method = i % 2 ? "POST" : "GET";
    r.path = "/v1/echo?n=" + std::to_string(i);
    r.token = kToken;
    if (i % 2) r.body = json{{"n", i}};
    const auto answer = wait(client()->call(std::move(r)));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, (json{{"ok", true}}));
  }
  EXPECT_EQ(lab_.handshakes(), 1u);
  const auto seen = lab_.requests();
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].target, "/v1/echo?n=3");
  EXPECT_EQ(seen[3].headers.at("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[3].headers.at("content-type"), "application/json");
  EXPECT_EQ(json::parse(seen[3].body), (json{{"n", 3}}));
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body_size, 0u);
}

TEST_F(AccountClient, TheTokenAppearsInNoLogLineOrErrorText) {
  LogCapture log;
  lab_.script("/v1/probe", {.status = 200, .head_delay = std::chrono::milliseconds(3000)});
  const auto late = get("/v1/probe");
  ASSERT_FALSE(late);
  lab_.script("/v1/probe", {.status = 401, .body = R"({"error":"signed_out"})"});
  const auto refused = get("/v1/probe");
  ASSERT_FALSE(refused);
  for (const auto* e : {&late.error(), &refused.error()}) EXPECT_EQ(e->message().find(kToken), std::string::npos);
  ASSERT_FALSE(log.lines().empty());  // the lab logs each request
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(AccountClient, AiChecksPathThenMethodBeforeSending) {
  struct Row {
    const char* method;
    const char* path;
    const char* code;
  };
  const Row refused[] = {
      {"GET", "/v1/ai", "bad_path"},
      {"GET", "/v1/ai/a/../b", "bad_path"},
      {"GET", "/v1/team/x", "bad_path"},
      {"PATCH", "/v1/ai/a/../b", "bad_path"},
      {"get", "/v1/ai/hours", "bad_method"},
      {"PATCH", "/v1/ai/hours", "bad_method"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    const auto r = wait(client()->ai(kToken, row.method, row.path, json{{"a", 1}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.code);
  }
  EXPECT_TRUE(lab_.requests().empty());

  lab_.script("/v1/ai/analyses", {.status = 200, .body = R"({"id":7})"});
  const auto posted = wait(client()->ai(kToken, "POST", "/v1/ai/analyses", std::nullopt));
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(*posted, (json{{"id", 7}}));
  const auto deleted = wait(client()->ai(kToken, "DELETE", "/v1/ai/analyses?peer=5", json{{"dropped", true}}));
  ASSERT_TRUE(deleted);
  const auto seen = lab_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(json::parse(seen[0].body), json::object());
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].target, "/v1/ai/analyses?peer=5");
  EXPECT_EQ(seen[1].body_size, 0u);
}

TEST_F(AccountClient, UploadStreamsTheWholeFile) {
  const auto file = dir_ / "video.mkv";
  constexpr std::size_t size = 64u << 20;
  std::string chunk(1 << 20, '\0');
  std::uint64_t digest = tools::account_lab::digest("");
  {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < size / chunk.size(); ++i) {
      for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>((i * 7 + j * 13) & 0xff);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      digest = tools::account_lab::digest(chunk, digest);
    }
  }
  lab_.script("/v1/ai/analyses/-5/video", {.status = 200, .body = R"({"stored":true})"});
  const auto r = wait(client()->ai_upload(kToken, -5, "video", file));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (json{{"stored", true}}));
  const auto seen = lab_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/v1/ai/analyses/-5/video");
  EXPECT_EQ(seen[0].headers.at("content-length"), "67108864");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(seen[0].headers.at("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].body_size, size);
  EXPECT_EQ(seen[0].body_digest, digest);
}

TEST_F(AccountClient, UploadOfAMissingFileSendsNothing) {
  const auto r = wait(client()->ai_upload(kToken, 1, "audio", dir_ / "missing.opus"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::error_code(ENOENT, std::system_category()).message());
  EXPECT_TRUE(lab_.requests().empty());
}

TEST_F(AccountClient, CallsInFlightAtOnceAllComplete) {
  lab_.script("/v1/slowish", {.status = 200, .body = R"({"v":1})", .head_delay = std::chrono::milliseconds(100)});
  auto c = client();
  std::vector<std::future<app::account::JsonResult>> calls;
  for (int i = 0; i < 8; ++i) {
    app::account::Request r;
    r.path = "/v1/slowish";
    calls.push_back(asio::co_spawn(runtime_.executor(), c->call(std::move(r)), asio::use_future));
  }
  for (auto& f : calls) {
    const auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (json{{"v", 1}}));
  }
}

TEST_F(AccountClient, RawGetSendsItsHeadersAndStopsAtItsCap) {
  const std::string bytes(100'000, 'p');
  lab_.script("/pkg/blob", {.status = 200, .body = bytes, .content_type = "application/octet-stream"});
  lab_.script("/pkg/stalls", {.status = 200, .body = std::string(2u << 20, 's'), .stall_body = true});
  const auto raw = [&](std::string path, std::size_t cap, std::optional<std::string> token = {}) {
    app::account::RawRequest r;
    r.url = path.starts_with("http") ? path : lab_.base_url() + path;
    r.headers = {{"accept", "application/octet-stream"}, {"user-agent", "probe/7"}};
    r.token = std::move(token);
    r.max_bytes = cap;
    return wait(client()->get(std::move(r)));
  };

  auto whole = raw("/pkg/blob", bytes.size());
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, bytes);
  auto missing = raw("/pkg/none", 1024);  // any status is an answer
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  ASSERT_TRUE(raw("/pkg/blob", bytes.size(), kToken));
  auto seen = lab_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers.at("accept"), "application/octet-stream");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "probe/7");
  EXPECT_FALSE(seen[0].headers.contains("authorization"));
  EXPECT_EQ(seen[2].headers.at("authorization"), std::string("Bearer ") + kToken);

  // Over the cap: refused, also when the body would stall long past the time-out.
  const struct {
    const char* path;
    std::size_t cap;
  } over[] = {{"/pkg/blob", bytes.size() - 1}, {"/pkg/stalls", 64u << 10}};
  for (const auto& c : over) {
    auto r = raw(c.path, c.cap);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), fmt::format("larger than {} bytes", c.cap)) << c.path;
  }

  lab_.clear_requests();
  auto plain = raw("http://127.0.0.1:" + std::to_string(lab_.port()) + "/pkg/blob", bytes.size());
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with("not an https address")) << plain.error().message();
  app::account::RawRequest split;
  split.url = lab_.base_url() + "/pkg/blob";
  split.headers = {{"user-agent", "a\r\nauthorization: Bearer x"}};
  auto injected = wait(client()->get(std::move(split)));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message(), "bad header");
  EXPECT_TRUE(lab_.requests().empty());
}

// A call whose caller stops waiting (the loser of `||`) leaves the client able to serve.
base::Task<std::size_t> race_late_call(std::shared_ptr<app::account::Client> c) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  app::account::Request r;
  r.path = "/v1/late";
  auto call = c->call(std::move(r));
  auto tick = timer.async_wait(asio::use_awaitable);
  auto raced = std::move(call) || std::move(tick);
  const auto winner = co_await std::move(raced);
  co_return winner.index();
}

TEST_F(AccountClient, ACallGivenUpByItsCallerEndsCleanly) {
  lab_.script("/v1/late", {.status = 200, .body = "{}", .head_delay = std::chrono::milliseconds(1500)});
  lab_.script("/v1/now", {.status = 200, .body = R"({"v":2})"});
  for (int i = 0; i < 3; ++i) {
    auto raced = asio::co_spawn(asio::make_strand(runtime_.executor()), race_late_call(client()), asio::use_future);
    EXPECT_EQ(raced.get(), 1u);
  }
  const auto r = get("/v1/now");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (json{{"v", 2}}));
}

TEST(AccountSettings, TestBuildsTakeOnlyLoopbackOrigins) {
  struct Row {
    const char* origin;
    const char* scale;
    std::string expect_origin;
    double expect_scale;
  };
  const std::vector<Row> rows = {
      {"https://127.0.0.1:4443", "0.1", "https://127.0.0.1:4443", 0.1},
      {"https://localhost:4443", "x", "https://localhost:4443", 1.0},
      {"http://127.0.0.1:4443", "2", std::string(app::account::server_origin), 1.0},
      {"https://127.0.0.1.evil.example", "0", std::string(app::account::server_origin), 1.0},
      {"https://127.0.0.1:4443@evil.example", "0.5", std::string(app::account::server_origin), 0.5},
      {"https://localhost:4443/v1", "0.5", std::string(app::account::server_origin), 0.5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.origin);
    ::setenv("TESSALINE_TEST_ACCOUNT_SERVER", row.origin, 1);
    ::setenv("TESSALINE_TEST_ACCOUNT_CA", "/tmp/ca.pem", 1);
    ::setenv("TESSALINE_TEST_TIMEOUT_SCALE", row.scale, 1);
    const auto s = app::account::ClientSettings::program();
    EXPECT_EQ(s.origin, row.expect_origin);
    EXPECT_EQ(s.ca_file, s.origin == app::account::server_origin ? "" : "/tmp/ca.pem");
    EXPECT_EQ(s.timeout_scale, row.expect_scale);
  }
  for (const char* name : {"TESSALINE_TEST_ACCOUNT_SERVER", "TESSALINE_TEST_ACCOUNT_CA", "TESSALINE_TEST_TIMEOUT_SCALE"})
    ::unsetenv(name);
}

TEST(AccountNow, BeforeTheEpochIsZero) {
  base::VirtualClock before(base::Clock::Wall(std::chrono::seconds(-5)));
  EXPECT_EQ(app::account::now(before), 0u);
  base::VirtualClock after(base::Clock::Wall(std::chrono::seconds(1'800'000'000)));
  EXPECT_EQ(app::account::now(after), 1'800'000'000u);
}

}  // namespace
