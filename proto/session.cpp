#include "proto/session.hpp"

#include <algorithm>

namespace proto {

TL_CODEC_BUILD(HostMsg)
TL_CODEC_BUILD(ViewerMsg)

base::Result<HostMsg> HostMsg::decode(std::span<const std::uint8_t> in, std::size_t budget) {
  return codec::decode<HostMsg>(in, budget);
}

base::Result<ViewerMsg> ViewerMsg::decode(std::span<const std::uint8_t> in, std::size_t budget) {
  return codec::decode<ViewerMsg>(in, budget);
}

std::string_view power_action_name(PowerAction a) {
  switch (a) {
    case PowerAction::Restart: return "restart";
    case PowerAction::ShutDown: return "shutdown";
    case PowerAction::Sleep: return "sleep";
  }
  return "restart";
}

std::string_view ManageAction::group() const {
  return visit([](const auto& a) -> std::string_view {
    using A = std::decay_t<decltype(a)>;
    if constexpr (std::is_same_v<A, Restart>) return "restart";
    else if constexpr (std::is_same_v<A, Processes> || std::is_same_v<A, Kill>) return "processes";
    else if constexpr (std::is_same_v<A, Programs> || std::is_same_v<A, Uninstall>) return "programs";
    else if constexpr (std::is_same_v<A, Drivers> || std::is_same_v<A, RemoveDriver>) return "drivers";
    else if constexpr (std::is_same_v<A, Upgrades> || std::is_same_v<A, Upgrade>) return "upgrades";
    else if constexpr (std::is_same_v<A, Installers> || std::is_same_v<A, RunInstaller>) return "install";
    else if constexpr (std::is_same_v<A, Privacy>) return "privacy";
    else return "wake";
  });
}

std::string_view ErrandAsk::kind() const {
  return visit([](const auto& a) -> std::string_view {
    using A = std::decay_t<decltype(a)>;
    if constexpr (std::is_same_v<A, Screenshot>) return "screenshot";
    else if constexpr (std::is_same_v<A, Running>) return "running";
    else if constexpr (std::is_same_v<A, Installed>) return "installed";
    else if constexpr (std::is_same_v<A, Quit>) return "quit";
    else if constexpr (std::is_same_v<A, Open>) return "open";
    else if constexpr (std::is_same_v<A, Power>) return power_action_name(a.action);
    else if constexpr (std::is_same_v<A, Health>) return "health";
    else if constexpr (std::is_same_v<A, Install> || std::is_same_v<A, Data>) return "install";
    else if constexpr (std::is_same_v<A, ListDir>) return "files";
    else if constexpr (std::is_same_v<A, Fetch>) return "fetch";
    else if constexpr (std::is_same_v<A, Put>) return "put";
    else if constexpr (std::is_same_v<A, Delete>) return "delete";
    else if constexpr (std::is_same_v<A, MakeDir>) return "mkdir";
    else if constexpr (std::is_same_v<A, Manage>) {
      if (a.action.template is<ManageAction::Programs>()) return "programs";
      if (a.action.template is<ManageAction::Uninstall>()) return "uninstall";
      if (a.action.template is<ManageAction::Upgrades>()) return "upgrades";
      if (a.action.template is<ManageAction::Upgrade>()) return "upgrade";
      return "manage";
    } else if constexpr (std::is_same_v<A, SystemUpdates>) return "system_updates";
    else if constexpr (std::is_same_v<A, SystemUpdate>) return "system_update";
    else return "packages";
  });
}

namespace session {

namespace {

// Decodes one UTF-8 scalar at `p` (the text is valid UTF-8); gives its value and length.
std::pair<char32_t, std::size_t> scalar_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (c < 0x80) return {c, 1};
  if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) return {(char32_t(c & 0x1F) << 6) | cont(1), 2};
  if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) return {(char32_t(c & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  if ((c & 0xF8) == 0xF0 && i + 3 < s.size())
    return {(char32_t(c & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
  return {0xFFFD, 1};  // a stray byte counts as one character of its own
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string chat_text(std::string_view line) {
  // Trim the front.
  std::size_t begin = 0;
  while (begin < line.size()) {
    auto [c, n] = scalar_at(line, begin);
    if (!white_space(c)) break;
    begin += n;
  }
  // Trim the back: step back over one scalar at a time.
  std::size_t end = line.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(line[start])) --start;
    auto [c, n] = scalar_at(line, start);
    if (start + n != end || !white_space(c)) break;
    end = start;
  }
  // Keep at most the first 2000 characters.
  std::size_t pos = begin, count = 0;
  while (pos < end && count < chat_max_chars) {
    pos += std::min(scalar_at(line, pos).second, end - pos);
    ++count;
  }
  return std::string(line.substr(begin, pos - begin));
}

bool is_final(const HostMsg& m) { return m.is<HostMsg::Bye>() || m.is<HostMsg::Rejected>(); }
bool is_final(const ViewerMsg& m) { return m.is<ViewerMsg::Bye>(); }

bool viewer_takes_in_admission(const HostMsg& m) {
  return m.is<HostMsg::AccessRequired>() || m.is<HostMsg::StillDeciding>() || m.is<HostMsg::Chat>() ||
         m.is<HostMsg::Accepted>() || m.is<HostMsg::Rejected>();
}

bool viewer_ignores_in_session(const HostMsg& m) {
  return m.is<HostMsg::Accepted>() || m.is<HostMsg::Rejected>() || m.is<HostMsg::Scratch>() ||
         m.is<HostMsg::AccessRequired>() || m.is<HostMsg::Errand>() || m.is<HostMsg::StillDeciding>() ||
         m.is<HostMsg::Reserved13>() || m.is<HostMsg::Reserved24>();
}

bool host_takes_in_admission(const ViewerMsg& m) {
  return m.is<ViewerMsg::Chat>() || m.is<ViewerMsg::Waiting>() || m.is<ViewerMsg::AccessTicket>();
}

bool host_ignores_in_session(const ViewerMsg& m) {
  return m.is<ViewerMsg::CtrlAltDel>() || m.is<ViewerMsg::Reserved20>() || m.is<ViewerMsg::Errand>() ||
         m.is<ViewerMsg::Waiting>();
}

std::vector<HostMsg> host_opening(const HostOpening& o) {
  std::vector<HostMsg> out{HostMsg::Accepted{}, HostMsg::Permissions{o.perms}, HostMsg::Capture{o.capture},
                           HostMsg::Manageable{o.manageable}};
  if (!o.wake.empty()) out.emplace_back(HostMsg::WakeAddresses{o.wake});
  if (o.grant) out.emplace_back(*o.grant);
  return out;
}

std::vector<ViewerMsg> viewer_opening(const ViewerOpening& o) {
  return {ViewerMsg::Stream{o.stream},   ViewerMsg::HostAudio{o.host_audio},   ViewerMsg::LocalCursor{},
          ViewerMsg::SoundStamps{},      ViewerMsg::DatagramVideo{},           ViewerMsg::ShowCursor{o.show_cursor},
          ViewerMsg::AutoFps{o.auto_fps}, ViewerMsg::AutoSize{o.auto_size}};
}

bool keep_when_congested(const ViewerMsg& m) {
  auto input = m.get_if<ViewerMsg::Input>();
  return input && (input->event.is<InputEvent::PointerButton>() || input->event.is<InputEvent::Key>());
}

StreamSettings clamp_stream(const StreamSettings& asked) {
  return StreamSettings{std::clamp(asked.max_height, min_height, max_height), std::clamp(asked.fps, min_fps, max_fps),
                        std::clamp(asked.bitrate_kbps, min_bitrate_kbps, max_bitrate_kbps)};
}

std::optional<std::string_view> paste_files_refusal(const Permissions& perms, std::span<const std::uint32_t> ids,
                                                    const std::function<bool(std::uint32_t)>& finished) {
  if (!perms.control || !perms.upload) return paste_not_allowed;
  if (ids.empty()) return paste_no_files;
  if (ids.size() > paste_max_files) return paste_too_many;
  for (auto id : ids)
    if (!finished(id)) return paste_unknown_file;
  return std::nullopt;
}

HostMsg paste_files_done(std::optional<std::string_view> refusal) {
  if (!refusal) return HostMsg::PasteFilesDone{true, std::nullopt};
  return HostMsg::PasteFilesDone{false, std::string(*refusal)};
}

std::uint32_t sound_stamp(const base::Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

base::Result<codec::Bytes> encode_sound(const AudioPacket& packet, std::optional<std::uint32_t> stamp, bool mic) {
  // The packet's first byte is its sample rate when the rate is below 251; these three rates
  // would read back as a mark.
  if (auto rate = packet.sample_rate; rate == sound_stamp_mark || rate == sound_mic_mark || rate == video_datagram_mark)
    return base::failf("sound packet at {} Hz: that rate reads back as a datagram mark", rate);
  std::size_t head = (stamp ? 5 : 0) + (mic ? 1 : 0);
  codec::Bytes out(head + codec::encoded_size(packet));
  std::size_t at = 0;
  if (stamp) {
    out[at++] = sound_stamp_mark;
    for (int i = 0; i < 4; ++i) out[at++] = static_cast<std::uint8_t>(*stamp >> (8 * i));
  }
  if (mic) out[at++] = sound_mic_mark;
  codec::BufSink sink{out.data() + at};
  codec::write(sink, packet);
  return out;
}

std::optional<SoundDatagram> read_sound(std::span<const std::uint8_t> plain) {
  if (plain.empty() || plain[0] == video_datagram_mark) return std::nullopt;
  SoundDatagram d;
  std::size_t at = 0;
  if (plain[0] == sound_stamp_mark && plain.size() >= 6) {
    d.stamp = std::uint32_t(plain[1]) | std::uint32_t(plain[2]) << 8 | std::uint32_t(plain[3]) << 16 |
              std::uint32_t(plain[4]) << 24;
    at = 5;
  }
  if (at < plain.size() && plain[at] == sound_mic_mark) {
    d.mic = true;
    ++at;
  }
  auto packet = codec::decode<AudioPacket>(plain.subspan(at), sound_budget);
  if (!packet) return std::nullopt;
  d.packet = std::move(*packet);
  return d;
}

}  // namespace session
}  // namespace proto
