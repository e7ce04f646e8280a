// The account server's records as the program reads them, and organisation codes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "app/support/view.hpp"

namespace {

using app::support::read_brand;
using app::support::read_invite;

TEST(SupportRecords, AnInvitationReadsWithItsDefaults) {
  const auto full = read_invite(R"({"code":"abc234","name":"Acme","technician":"Tom","extra":[1]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->code, "abc234");
  EXPECT_EQ(full->name, "Acme");
  EXPECT_EQ(full->technician, "Tom");
  const auto bare = read_invite(R"({"code":null})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->code, std::nullopt);
  EXPECT_EQ(bare->name, std::nullopt);
  EXPECT_EQ(bare->technician, "");
  for (const char* bad : {R"({"code":"A","code":"B"})", R"({"technician":null})", R"({"name":5})", "[]", "{"})
    EXPECT_FALSE(read_invite(bad)) << bad;
}

TEST(SupportRecords, ABrandNeedsItsName) {
  const auto brand = read_brand(R"({"name":"Acme","logo":null})");
  ASSERT_TRUE(brand);
  app::support::Brand want;
  want.name = "Acme";
  EXPECT_EQ(*brand, want);
  for (const char* bad : {R"({"message":"hi"})", R"({"name":"A","name":"B"})", R"({"name":"A","color":1})",
                          R"({"name":"A","logo":{"a":1,"a":2}})"})
    EXPECT_FALSE(read_brand(bad)) << bad;
}

TEST(SupportRecords, AnOrganisationCodeIsSixCharactersOfTheAlphabet) {
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"abc234", "ABC234"}, {"ZZZ999", "ZZZ999"}, {"ABC23", std::nullopt},  {"ABC2345", std::nullopt},
      {"ABC230", std::nullopt}, {"ABC231", std::nullopt}, {"ABCI23", std::nullopt}, {"ABCO23", std::nullopt},
  };
  for (const auto& [code, want] : rows) {
    app::support::InvitePublic invite;
    invite.code = code;
    EXPECT_EQ(app::support::org_code(invite), want) << code;
  }
}

TEST(SupportRecords, TheViewKeepsItsKeysInOrder) {
  app::support::SupportView view;
  view.brand.emplace();
  view.brand->name = "Acme";
  view.brand->logo = "data:image/png;base64,AA==";
  view.technician = "Tom";
  EXPECT_EQ(app::support::to_json(view).dump(),
            R"({"brand":{"name":"Acme","message":"","color":"","logo":"data:image/png;base64,AA==","agreement":""},)"
            R"("technician":"Tom","delivered":false,"agreed":false})");
  EXPECT_EQ(app::support::to_json(std::optional<app::support::SupportView>()).dump(), "null");
}

}  // namespace
