#include "proto/rendezvous.hpp"

#include <gtest/gtest.h>

using namespace proto;
using proto::codec::Bytes;

namespace {
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::uint8_t b) {
  std::array<std::uint8_t, N> a;
  a.fill(b);
  return a;
}
}  // namespace

TEST(Rendezvous, PeerToServerBytes) {
  struct Row {
    const char* what;
    PeerToServer msg;
    Bytes bytes;
  };
  const Row rows[] = {
      {"ping", PeerToServer::Ping{}, {0x05}},
      {"new id", PeerToServer::NewId{}, {0x02}},
      {"hello", PeerToServer::Hello{2, arr<32>(7)}, cat({{0x00, 0x02}, filled(32, 7)})},
      {"proof", PeerToServer::Proof{arr<64>(9)}, cat({{0x01}, filled(64, 9)})},
      {"relay without label", PeerToServer::Relay{arr<16>(1), 1, std::nullopt}, cat({{0x07}, filled(16, 1), {0x01, 0x00}})},
      {"relay with label", PeerToServer::Relay{arr<16>(1), 0, "ab"}, cat({{0x07}, filled(16, 1), {0x00, 0x01, 0x02, 'a', 'b'}})},
      {"tcp relay", PeerToServer::TcpRelay{arr<16>(2), 1, arr<32>(3), std::nullopt},
       cat({{0x09}, filled(16, 2), {0x01}, filled(32, 3), {0x00}})},
      {"connect v2", PeerToServer::ConnectV2{2, 123456789, {"1.2.3.4:5"}, arr<32>(4)},
       cat({{0x06, 0x02, 0xFC, 0x15, 0xCD, 0x5B, 0x07, 0x01, 0x09}, Bytes{'1', '.', '2', '.', '3', '.', '4', ':', '5'},
            filled(32, 4)})},
      {"answer", PeerToServer::Answer{arr<16>(5), {}}, cat({{0x04}, filled(16, 5), {0x00}})},
      {"presence", PeerToServer::Presence{{1, 300}}, {0x08, 0x02, 0x01, 0xFB, 0x2C, 0x01}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto bytes = codec::encode(r.msg);
    EXPECT_EQ(bytes, r.bytes);
    auto back = PeerToServer::decode(bytes, 16384);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r.msg);
  }
  EXPECT_EQ(codec::encode(PeerToServer(PeerToServer::Hello{2, {}})).size(), 34u);
  EXPECT_EQ(codec::encode(PeerToServer(PeerToServer::Proof{})).size(), 65u);
  EXPECT_EQ(codec::encode(PeerToServer(PeerToServer::Relay{})).size(), 19u);
  EXPECT_EQ(codec::encode(PeerToServer(PeerToServer::TcpRelay{})).size(), 51u);
}

TEST(Rendezvous, ServerToPeerBytes) {
  struct Row {
    const char* what;
    Bytes bytes;
    ServerToPeer msg;
    const char* debug;
  };
  const Row rows[] = {
      {"error internal", {0x06, 0x07}, ServerToPeer::Error{ServerError::Internal}, "Error(Internal)"},
      {"online", {0x09, 0x02, 0x01, 0x00}, ServerToPeer::Online{{true, false}}, "Online([true, false])"},
      {"pong", {0x05}, ServerToPeer::Pong{}, "Pong"},
      {"registered", {0x01, 0xFC, 0x15, 0xCD, 0x5B, 0x07}, ServerToPeer::Registered{123456789},
       "Registered { id: 123456789 }"},
      {"relay ready", {0x08}, ServerToPeer::RelayReady{}, "RelayReady"},
      {"peer v2", cat({{0x07, 0x03, '1', ':', '2', 0x00}, filled(32, 0), {0x05}}),
       ServerToPeer::PeerV2{"1:2", {}, {}, 5},
       "PeerV2 { public: \"1:2\", local: [], key: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 0, 0, 0], id: 5 }"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto back = ServerToPeer::decode(r.bytes, 16384);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r.msg);
    EXPECT_EQ(codec::encode(r.msg), r.bytes);
    EXPECT_EQ(codec::debug_string(*back), r.debug);
  }
  EXPECT_STREQ(server_error_text(ServerError::Internal), "unknown");
}

TEST(Rendezvous, ServerToPeerRefusals) {
  struct Row {
    Bytes bytes;
    const char* needle;
  };
  const Row rows[] = {
      {{0x0A}, "ServerToPeer variant 10 out of range 0..9"},
      {{0x06, 0x0B}, "ServerError index 11 out of range 0..10"},
      {{0x09, 0x01, 0x02}, "bool"},
      {{0x00, 0x01}, "ends 31 bytes early"},
  };
  for (const auto& r : rows) {
    auto back = ServerToPeer::decode(r.bytes, 16384);
    ASSERT_FALSE(back);
    EXPECT_NE(back.error().message().find(r.needle), std::string::npos) << back.error().message();
  }
}

TEST(Rendezvous, ServerErrorIsATypedCause) {
  base::Error e(make_error_code(ServerError::RateLimited));
  e.context("request new id");
  EXPECT_EQ(e.message(), "request new id: rate_limited");
  EXPECT_EQ(e.find(server_category()), make_error_code(ServerError::RateLimited));
  // The refusal with index 0 is still an error, found like every other.
  base::Error first(make_error_code(ServerError::VersionMismatch));
  first.context("register");
  EXPECT_EQ(first.message(), "register: version_mismatch");
  EXPECT_EQ(server_error_of(first.find(server_category())), ServerError::VersionMismatch);
  EXPECT_EQ(server_error_of(std::make_error_code(std::errc::timed_out)), std::nullopt);
}
