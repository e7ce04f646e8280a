#include "core/trust/access_gate.hpp"

#include <gtest/gtest.h>

#include "proto/hex.hpp"

using namespace core::access_gate;

namespace {

proto::SigningKey key_from(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(b);
  return proto::SigningKey::from_seed(seed);
}

}  // namespace

TEST(AccessGate, Admit) {
  auto org = key_from(5);
  auto viewer = key_from(6);
  proto::AccessPolicy policy{org.public_key(), 7};
  auto ticket = [&](bool unattended) {
    proto::AccessTicket t;
    t.org = 7;
    t.host_peer = 42;
    t.viewer_key = proto::hex(viewer.public_key());
    t.perms = proto::AccessPerms{true, true, false, false, false, false, unattended};
    t.issued = 1000;
    t.expires = 1100;
    t.signature = proto::hex(org.sign(t.signed_bytes()));
    return t;
  };
  struct Row {
    const char* what;
    proto::AccessTicket ticket;
    std::uint64_t host;
    bool unattended;
    std::optional<Denied> denied;
  };
  const Row rows[] = {
      {"attended, ticket without unattended", ticket(false), 42, false, std::nullopt},
      {"unattended, ticket without unattended", ticket(false), 42, true, Denied::NoUnattended},
      {"unattended, ticket with unattended", ticket(true), 42, true, std::nullopt},
      {"another host", ticket(true), 43, false, Denied::Invalid},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = admit(policy, r.ticket, r.host, viewer.public_key(), 1050, r.unattended);
    if (r.denied) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *r.denied);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->expires, 1100u);
      EXPECT_EQ(got->perms, r.ticket.perms);
    }
  }
  EXPECT_EQ(proto::codec::debug_string(Denied::NoUnattended), "NoUnattended");
  EXPECT_EQ(narrow(proto::Permissions{true, true, true, true, true, true}, ticket(true).perms),
            (proto::Permissions{true, true, false, false, false, false}));
}
