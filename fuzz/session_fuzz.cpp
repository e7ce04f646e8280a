// Feeds untrusted bytes to every session-level decoder: host and viewer messages under the
// session budget, sound datagrams under the sound budget, the page forms and access tickets in
// JSON. The first byte picks the decoder; the rest is its input. Whatever decodes must encode
// again to bytes that decode to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "proto/access.hpp"
#include "proto/session.hpp"
#include "proto/session_json.hpp"

namespace {

template <typename Msg>
void message(std::span<const std::uint8_t> in) {
  auto m = Msg::decode(in);
  if (!m) return;
  (void)proto::codec::debug_string(*m);
  auto bytes = proto::codec::encode(*m);
  if (bytes.size() != proto::codec::encoded_size(*m)) std::abort();
  auto again = Msg::decode(bytes);
  if (!again || proto::codec::encode(*again) != bytes) std::abort();
}

// A datagram that reads must, when the encoder accepts its packet, write to bytes that read
// back the same. The encoder refuses rates whose byte would read as a mark.
void sound(std::span<const std::uint8_t> in) {
  auto d = proto::session::read_sound(in);
  if (!d) return;
  auto bytes = proto::session::encode_sound(d->packet, d->stamp, d->mic);
  if (!bytes) return;
  auto again = proto::session::read_sound(*bytes);
  if (!again || !(*again == *d)) std::abort();
}

void page_forms(std::string_view text) {
  namespace jf = proto::json_form;
  auto j = jf::parse_strict(text);
  if (!j) return;
  (void)jf::read_input_event(*j);
  (void)jf::read_mouse_button(*j);
  (void)jf::read_stream_settings(*j);
  (void)jf::read_optional_permissions(*j);
  jf::CommandArgs args{"fuzz", &*j};
  (void)jf::event_arg(args);
  (void)jf::settings_arg(args);
  (void)jf::permissions_arg(args);
}

void ticket(std::string_view text) {
  auto t = proto::AccessTicket::from_json(text);
  if (!t) return;
  auto again = proto::AccessTicket::from_json(t->to_json());
  if (!again || !(*again == *t)) std::abort();
  (void)t->check(proto::PublicKey{}, t->org, t->host_peer, proto::PublicKey{}, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: message<proto::HostMsg>(in); break;
    case 1: message<proto::ViewerMsg>(in); break;
    case 2: sound(in); break;
    case 3: page_forms(text); break;
    case 4: ticket(text); break;
  }
  return 0;
}
