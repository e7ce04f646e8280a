#include "core/host/dispatch.hpp"

#include <span>
#include <tuple>

#include "base/log.hpp"
#include "core/services/text_focus.hpp"

namespace core::host {

const std::array<Rule, kViewerTags> kRules{{
    {"Input", Need::Control},
    {"RequestKeyframe", Need::None},
    {"Stream", Need::None},
    {"Clipboard", Need::Control},
    {"Bye", Need::None},
    {"HostAudio", Need::Own},  // sound, to turn it on
    {"Audio", Need::Microphone},
    {"ListDir", Need::Download, true},
    {"Download", Need::Download, true},
    {"File", Need::Own},  // upload, except to cancel a download
    {"ShowCursor", Need::None},
    {"RichClipboard", Need::Control},
    {"PasteFiles", Need::ControlAndUpload, true},
    {"VideoAck", Need::None},
    {"LocalCursor", Need::None},
    {"DecodeStats", Need::None},
    {"AutoFps", Need::None},
    {"SelectDisplay", Need::None},
    {"VideoCodecs", Need::None},
    {"CtrlAltDel", Need::None},
    {"Reserved20", Need::None},
    {"Recording", Need::None},
    {"DatagramVideo", Need::None},
    {"VideoLoss", Need::None},
    {"SoundStamps", Need::None},
    {"Manage", Need::Own},     // the right for the action
    {"FitScreen", Need::Own},  // control, to fit; undoing needs nothing
    {"WatchTextFocus", Need::Control},
    {"AccessTicket", Need::None},
    {"AiAnalysis", Need::None},
    {"Chat", Need::None},
    {"Printing", Need::Own},      // download, to turn it on
    {"DeviceScreen", Need::Own},  // control, to open
    {"ListWindows", Need::Control},
    {"ShowWindow", Need::None},  // needs app-only mode
    {"ListApps", Need::Control, true},
    {"OpenApp", Need::Control},
    {"AppOnly", Need::Own},  // control, to turn it on
    {"QuitShown", Need::Control},
    {"Errand", Need::None},
    {"AutoSize", Need::None},
    {"PhoneScale", Need::None},
    {"PhoneTurn", Need::None},
    {"Waiting", Need::None},
}};

bool permitted(Need need, const proto::Permissions& p) {
  switch (need) {
    case Need::None:
    case Need::Own:
      return true;
    case Need::Control:
      return p.control;
    case Need::Download:
      return p.download;
    case Need::Upload:
      return p.upload;
    case Need::Microphone:
      return p.microphone;
    case Need::ControlAndUpload:
      return p.control && p.upload;
  }
  return false;
}

namespace {

// The session stream's reading side as the secure receiver reads it. The stream's own error is
// kept, so that the loop ends with it rather than with a bare code.
class ReadSide {
public:
  explicit ReadSide(quic::Stream& s) : s_(&s) {}

  template <typename Buffer, typename Token>
  base::Task<std::tuple<boost::system::error_code, std::size_t>> async_read_some(const Buffer& b, Token&&) {
    auto n = co_await s_->read_some(std::span(static_cast<std::uint8_t*>(b.data()), b.size()));
    if (!n) {
      error = std::move(n).error();
      co_return std::tuple(boost::system::error_code(asio::error::connection_aborted), std::size_t{0});
    }
    if (*n == 0) co_return std::tuple(boost::system::error_code(asio::error::eof), std::size_t{0});
    co_return std::tuple(boost::system::error_code{}, *n);
  }

  std::optional<base::Error> error;

private:
  quic::Stream* s_;
};

base::Task<Step> drop(SessionState&, proto::ViewerMsg) { co_return std::nullopt; }

base::Task<Step> bye(SessionState&, proto::ViewerMsg) { co_return std::string("viewer_left"); }

// Counted, then queued for the injector without waiting for it to be carried out.
base::Task<Step> input(SessionState& s, proto::ViewerMsg msg) {
  ++s.summary.input_events;
  if (auto* m = msg.get_if<proto::ViewerMsg::Input>(); m && s.injector) s.injector->send(std::move(m->event));
  co_return std::nullopt;
}

// Starts the text-focus watcher on lane 0 unless one runs already; it reports on its own.
base::Task<Step> watch_text_focus(SessionState& s, proto::ViewerMsg) {
  text_focus::on_watch(s.text_focus_stop, s.permissions.control, s.out.lane(outbox::Lane::Control));
  co_return std::nullopt;
}

template <typename M>
std::size_t tag_of() {
  return proto::ViewerMsg(M{}).index();
}

base::Task<base::Result<proto::codec::Bytes>> read_frame(quic::Stream* stream,
                                                         proto::secure::SecureReceiver* receiver) {
  ReadSide reader(*stream);
  auto r = co_await receiver->recv(reader);
  if (!r && reader.error) co_return base::fail(std::move(*reader.error));
  co_return r;
}

}  // namespace

Handler dropping() { return drop; }

Handlers default_handlers() {
  Handlers h;
  h.on.fill(dropping());
  h.refused.fill(dropping());
  h.on[tag_of<proto::ViewerMsg::Bye>()] = bye;
  h.on[tag_of<proto::ViewerMsg::Input>()] = input;
  h.on[tag_of<proto::ViewerMsg::WatchTextFocus>()] = watch_text_focus;
  return h;
}

base::Task<Step> dispatch(SessionState& s, const Handlers& h, proto::ViewerMsg msg) {
  const auto tag = msg.index();
  const auto& rule = kRules[tag];
  if (permitted(rule.need, s.permissions)) co_return co_await h.on[tag](s, std::move(msg));
  if (rule.answers) co_return co_await h.refused[tag](s, std::move(msg));
  co_return std::nullopt;
}

base::Task<base::Result<std::string>> message_loop(SessionState& s, const Handlers& h, Frames frames) {
  for (;;) {
    auto frame = co_await frames();
    if (!frame) co_return base::fail(std::move(frame).error());
    auto msg = proto::ViewerMsg::decode(*frame);
    if (!msg) {
      base::log::debug("[host] skipped an unknown message");
      continue;
    }
    if (auto end = co_await dispatch(s, h, std::move(*msg))) co_return std::move(*end);
  }
}

Frames stream_frames(quic::Stream& stream, proto::secure::SecureReceiver& receiver) {
  return [stream = &stream, receiver = &receiver] { return read_frame(stream, receiver); };
}

}  // namespace core::host
