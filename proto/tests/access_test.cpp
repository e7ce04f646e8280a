#include "proto/access.hpp"

#include <gtest/gtest.h>

#include "proto/hex.hpp"
#include "proto/session.hpp"

using namespace proto;

namespace {

SigningKey key_from(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(b);
  return SigningKey::from_seed(seed);
}

const SigningKey& org_key() {
  static const SigningKey k = key_from(1);
  return k;
}
const SigningKey& viewer() {
  static const SigningKey k = key_from(2);
  return k;
}

constexpr std::uint64_t org_id = 7, host_id = 42, now = 10'000;

AccessTicket signed_ticket(AccessTicket t, const SigningKey& by = org_key()) {
  t.signature = hex(by.sign(t.signed_bytes()));
  return t;
}

AccessTicket good(std::uint64_t issued = now - 10, std::uint64_t expires = now + 100) {
  AccessTicket t;
  t.version = 1;
  t.org = org_id;
  t.host_peer = host_id;
  t.viewer_key = hex(viewer().public_key());
  t.perms = AccessPerms{true, false, false, true, false, true, false};
  t.issued = issued;
  t.expires = expires;
  return signed_ticket(t);
}

std::optional<TicketFault> fault_of(const AccessTicket& t, std::uint64_t at = now) {
  auto r = t.check(org_key().public_key(), org_id, host_id, viewer().public_key(), at);
  if (r) return std::nullopt;
  auto code = r.error().find(ticket_category());
  EXPECT_TRUE(code);
  return static_cast<TicketFault>(code.value());
}

}  // namespace

TEST(AccessTicket, SignedTextOfTheExample) {
  AccessTicket t;
  t.version = 1;
  t.org = 7;
  t.host_peer = 42;
  t.viewer_key = "ab01";
  t.perms = AccessPerms{true, false, false, true, false, true, false};
  t.issued = 500;
  t.expires = 620;
  auto text = t.signed_bytes();
  EXPECT_EQ(std::string(text.begin(), text.end()), "tessaline-access-v1\n7\n42\nab01\n1001010\n500\n620");
}

TEST(AccessTicket, CheckRules) {
  auto upper_sig = good();
  for (auto& c : upper_sig.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto upper_key = good();
  for (auto& c : upper_key.viewer_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper_key = signed_ticket(upper_key);
  auto short_sig = good();
  short_sig.signature.pop_back();
  auto version2 = good();
  version2.version = 2;
  version2.org = 99;  // the version fails first, whatever else
  version2 = signed_ticket(version2);
  auto wrong_host = good();
  wrong_host.host_peer = 43;
  wrong_host = signed_ticket(wrong_host);
  auto wrong_org = good();
  wrong_org.org = 8;
  wrong_org = signed_ticket(wrong_org);
  auto forged = good();
  forged.host_peer = 43;  // changed after signing
  auto other_signer = signed_ticket(good(), key_from(3));
  auto not_hex = good();
  not_hex.signature[0] = 'g';

  struct Row {
    const char* what;
    AccessTicket ticket;
    std::uint64_t at;
    std::optional<TicketFault> fault;
  };
  const Row rows[] = {
      {"good", good(), now, std::nullopt},
      {"lifetime 120", good(now - 10, now - 10 + 120), now, std::nullopt},
      {"lifetime 121", good(now - 10, now - 10 + 121), now, TicketFault::OutOfTime},
      {"issued 300 ahead", good(now + 300, now + 310), now, std::nullopt},
      {"issued 301 ahead", good(now + 301, now + 310), now, TicketFault::OutOfTime},
      {"now = expires", good(), now + 100, TicketFault::OutOfTime},
      {"now = expires - 1", good(), now + 99, std::nullopt},
      {"version 2", version2, now, TicketFault::BadVersion},
      {"upper-case signature", upper_sig, now, std::nullopt},
      {"upper-case viewer key", upper_key, now, TicketFault::WrongViewer},
      {"127-digit signature", short_sig, now, TicketFault::BadSignature},
      {"signature not hex", not_hex, now, TicketFault::BadSignature},
      {"wrong host, signed", wrong_host, now, TicketFault::WrongHost},
      {"wrong org, signed", wrong_org, now, TicketFault::WrongOrg},
      {"forged host", forged, now, TicketFault::BadSignature},
      {"signed by another key", other_signer, now, TicketFault::BadSignature},
      {"far-future times do not wrap", good(~0ull - 5, ~0ull), now, TicketFault::OutOfTime},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(fault_of(r.ticket, r.at), r.fault);
  }
  // A verifying key that is not a usable point refuses every ticket.
  EXPECT_FALSE(good().check(PublicKey{}, org_id, host_id, viewer().public_key(), now));
  // The granted flags come back on success.
  auto perms = good().check(org_key().public_key(), org_id, host_id, viewer().public_key(), now);
  ASSERT_TRUE(perms);
  EXPECT_EQ(*perms, (AccessPerms{true, false, false, true, false, true, false}));
}

TEST(AccessTicket, NarrowAndRenew) {
  Permissions all{true, true, true, true, true, true};
  EXPECT_EQ(narrow(all, AccessPerms{true, false, false, false, false, false, true}),
            (Permissions{true, false, false, false, false, false}));
  EXPECT_EQ(narrow(all, AccessPerms{true, false, false, false, false, false, false}),
            (Permissions{true, false, false, false, false, false}));

  AccessPolicy policy{org_key().public_key(), org_id};
  TicketClock clock{now + 100};
  auto lacks_download = good(now, now + 110);
  Permissions with_download{true, true, false, false, false, false};
  EXPECT_FALSE(clock.renew(policy, lacks_download, host_id, viewer().public_key(), now, with_download, false));
  EXPECT_EQ(clock.deadline, now + 100);

  auto everything = good(now, now + 50);
  everything.perms = AccessPerms{true, true, true, true, true, true, true};
  everything = signed_ticket(everything);
  EXPECT_TRUE(clock.renew(policy, everything, host_id, viewer().public_key(), now, all, true));
  EXPECT_EQ(clock.deadline, now + 100);  // an earlier expiry leaves the deadline

  auto later = good(now, now + 115);  // control, sound, admin
  Permissions held{true, false, false, true, false, false};
  EXPECT_TRUE(clock.renew(policy, later, host_id, viewer().public_key(), now, held, false));
  EXPECT_EQ(clock.deadline, now + 115);
  EXPECT_FALSE(clock.renew(policy, later, host_id, viewer().public_key(), now, held, true));  // no unattended
  EXPECT_FALSE(clock.renew(policy, later, host_id + 1, viewer().public_key(), now, held, false));
  EXPECT_TRUE(clock.expired(now + 115));
  EXPECT_FALSE(clock.expired(now + 114));

  base::VirtualClock vc(base::Clock::Wall(std::chrono::seconds(1234)));
  EXPECT_EQ(TicketClock::now(vc), 1234u);
}

TEST(AccessTicket, JsonForm) {
  const char* full =
      R"({"version":1,"org":7,"hostPeer":42,"viewerKey":"ab","perms":{"control":true,"admin":true,"other":1},)"
      R"("issued":500,"expires":620,"signature":"cd","extra":[1]})";
  auto t = AccessTicket::from_json(full);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->org, 7u);
  EXPECT_EQ(t->host_peer, 42u);
  EXPECT_EQ(t->viewer_key, "ab");
  EXPECT_EQ(t->perms, (AccessPerms{true, false, false, false, false, true, false}));
  EXPECT_EQ(t->expires, 620u);
  EXPECT_EQ(t->signature, "cd");
  EXPECT_EQ(t->to_json(),
            R"({"version":1,"org":7,"hostPeer":42,"viewerKey":"ab","perms":{"control":true,"download":false,)"
            R"("upload":false,"sound":false,"microphone":false,"admin":true,"unattended":false},"issued":500,)"
            R"("expires":620,"signature":"cd"})");
  auto again = AccessTicket::from_json(t->to_json());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *t);

  struct Row {
    const char* what;
    const char* json;
    const char* error;  // nullptr: reads
  };
  const Row rows[] = {
      {"empty perms", R"({"version":1,"org":1,"hostPeer":2,"viewerKey":"","perms":{},"issued":0,"expires":0,"signature":""})",
       nullptr},
      {"no signature", R"({"version":1,"org":1,"hostPeer":2,"viewerKey":"","perms":{},"issued":0,"expires":0})",
       "missing field `signature`"},
      {"duplicate key",
       R"({"version":1,"org":1,"org":2,"hostPeer":2,"viewerKey":"","perms":{},"issued":0,"expires":0,"signature":""})",
       "duplicate field `org`"},
      {"duplicate perms key",
       R"({"version":1,"org":1,"hostPeer":2,"viewerKey":"","perms":{"sound":true,"sound":false},"issued":0,"expires":0,"signature":""})",
       "duplicate field `sound`"},
      {"perm not boolean",
       R"({"version":1,"org":1,"hostPeer":2,"viewerKey":"","perms":{"sound":1},"issued":0,"expires":0,"signature":""})",
       "field `sound`"},
      {"version beyond u32",
       R"({"version":4294967296,"org":1,"hostPeer":2,"viewerKey":"","perms":{},"issued":0,"expires":0,"signature":""})",
       "field `version`"},
      {"negative org",
       R"({"version":1,"org":-1,"hostPeer":2,"viewerKey":"","perms":{},"issued":0,"expires":0,"signature":""})",
       "field `org`"},
      {"not an object", "[]", "expected an object"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = AccessTicket::from_json(r.json);
    if (!r.error) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->perms, AccessPerms{});
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(r.error), std::string::npos) << got.error().message();
    }
  }
}

TEST(AccessTicket, CompactFormInsideTheSessionMessage) {
  auto t = good();
  ViewerMsg m = ViewerMsg::AccessTicket{t};
  auto bytes = codec::encode(m);
  EXPECT_EQ(bytes[0], 0x1C);
  auto back = ViewerMsg::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get_if<ViewerMsg::AccessTicket>()->ticket, t);
}

TEST(Hex, Helpers) {
  EXPECT_EQ(hex(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(hex(std::vector<std::uint8_t>{0x00, 0xAB, 0x7F}), "00ab7f");
  auto k = from_hex<2>("aBcD");
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, (std::array<std::uint8_t, 2>{0xAB, 0xCD}));
  EXPECT_FALSE(from_hex<2>("abc"));
  EXPECT_FALSE(from_hex<2>("abcde"));
  EXPECT_FALSE(from_hex<2>("abcg"));
  EXPECT_FALSE(from_hex<2>("+abc"));
}
