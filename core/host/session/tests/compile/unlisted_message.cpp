// Must not compile: a part puts in a handler for a message that has no permission row, and a
// host's sessions run it. A test builds this and expects the compiler to name the missing row.
#include "core/host/session/session.hpp"

namespace {

// A message kind without a row in rules.hpp.
struct Unlisted {};

base::Task<core::host::Step> ignore(core::host::SessionState&, proto::ViewerMsg) { co_return std::nullopt; }

class Careless final : public core::host::SessionPart {
public:
  void handlers(core::host::Handlers& table) override { table.handle<Unlisted>(ignore); }
};

}  // namespace

core::host::HandOff careless_sessions() {
  auto kit = std::make_shared<core::host::SessionKit>();
  kit->parts = {core::host::make_part<Careless>()};
  return core::host::session_hand_off(std::move(kit));
}
