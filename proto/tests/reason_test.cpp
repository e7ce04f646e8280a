// The reasons' words on the wire: one per reason, found through any context laid over it;
// anything without a reason is "failed".
#include <gtest/gtest.h>

#include <string>

#include "proto/reason.hpp"

namespace {

using proto::Reason;

TEST(Reason, EveryReasonHasItsOwnWord) {
  // The words peers rely on, in the enumeration's order.
  const char* const words[] = {"busy",          "timeout",        "cancelled",         "bad_args",
                               "not_allowed",   "not_permitted",  "unsupported",       "needs_ui",
                               "needs_admin",   "protected",      "no_brew",           "some_failed",
                               "update_service", "privacy_no_screen", "privacy_not_permitted"};
  int value = 1;
  for (const char* w : words) {
    const auto r = static_cast<Reason>(value++);
    EXPECT_EQ(proto::name_of(r), w);
    EXPECT_EQ(proto::reason_code(base::Error(r)), w);
    // The message of the typed cause is its word, so logs read as before.
    EXPECT_EQ(base::Error(r).message(), w);
  }
  EXPECT_EQ(proto::name_of(static_cast<Reason>(value)), "failed");
}

TEST(Reason, ErrorToWireCode) {
  const auto os = [](std::errc e) { return base::Error(std::make_error_code(e)); };
  const struct {
    const char* name;
    base::Error error;
    const char* code;
  } rows[] = {
      {"bare reason", base::Error(Reason::bad_args), "bad_args"},
      {"reason with a message", base::Error(Reason::timeout, "no answer in 300 s"), "timeout"},
      {"wrapped", base::Error(Reason::protected_process).context("kill 1").context("manage"), "protected"},
      {"typed layer over it", base::Error(Reason::cancelled).context(std::make_error_code(std::errc::io_error), "io"),
       "cancelled"},
      {"outermost reason wins", base::Error(Reason::timeout).context(Reason::busy, "held"), "busy"},
      {"untyped", base::Error("exit 1"), "failed"},
      {"untyped, the command ran too long", base::Error("too much output"), "failed"},
      {"untyped, the process went", base::Error("gone").context("kill"), "failed"},
      {"untyped text of a word", base::Error("timeout"), "failed"},
      {"untyped word with context", base::Error("bad_args").context("wake"), "failed"},
      {"system error", os(std::errc::timed_out), "failed"},
      {"empty", base::Error(), "failed"},
  };
  for (const auto& r : rows) EXPECT_EQ(proto::reason_code(r.error), r.code) << r.name;
}

TEST(Reason, FailWithAReason) {
  const base::Status st = base::fail(Reason::not_permitted);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().has(Reason::not_permitted));
  EXPECT_EQ(st.error().find(proto::reason_category()), Reason::not_permitted);
}

}  // namespace
