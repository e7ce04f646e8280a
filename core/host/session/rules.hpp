// What each viewer message needs of the session's permissions before its handler sees it. Each
// message kind has its row, declared here by its type; the table by wire tag is built from the
// rows, so a kind without one does not compile, and no handler can be put in for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "proto/codec.hpp"
#include "proto/session.hpp"

namespace core::host {

inline constexpr std::size_t kViewerTags = proto::ViewerMsg::variant_count;

// What a message needs before its handler sees it. `Own`: the handler looks itself (the need
// depends on the payload, or some of the message is carried out without the permission).
enum class Need : std::uint8_t { None, Control, Download, Upload, Microphone, ControlAndUpload, Own };

struct Rule {
  std::string_view name;
  Need need = Need::None;
  bool answers = false;  // refused, the message goes to the refusal handler instead of being dropped
};

// The row of the message kind M. There is no general one: a kind without its own row has none.
template <typename M>
struct RuleOf;

template <Need N, bool Answers = false>
struct Row {
  static constexpr Need need = N;
  static constexpr bool answers = Answers;
};

// clang-format off
template <> struct RuleOf<proto::ViewerMsg::Input> : Row<Need::Control> {};
template <> struct RuleOf<proto::ViewerMsg::RequestKeyframe> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::Stream> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::Clipboard> : Row<Need::Control> {};
template <> struct RuleOf<proto::ViewerMsg::Bye> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::HostAudio> : Row<Need::Own> {};  // sound, to turn it on
template <> struct RuleOf<proto::ViewerMsg::Audio> : Row<Need::Microphone> {};
template <> struct RuleOf<proto::ViewerMsg::ListDir> : Row<Need::Download, true> {};
template <> struct RuleOf<proto::ViewerMsg::Download> : Row<Need::Download, true> {};
template <> struct RuleOf<proto::ViewerMsg::File> : Row<Need::Own> {};  // upload, except to cancel a download
template <> struct RuleOf<proto::ViewerMsg::ShowCursor> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::RichClipboard> : Row<Need::Control> {};
template <> struct RuleOf<proto::ViewerMsg::PasteFiles> : Row<Need::ControlAndUpload, true> {};
template <> struct RuleOf<proto::ViewerMsg::VideoAck> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::LocalCursor> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::DecodeStats> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::AutoFps> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::SelectDisplay> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::VideoCodecs> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::CtrlAltDel> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::Reserved20> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::Recording> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::DatagramVideo> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::VideoLoss> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::SoundStamps> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::Manage> : Row<Need::Own> {};     // the right for the action
template <> struct RuleOf<proto::ViewerMsg::FitScreen> : Row<Need::Own> {};  // control, to fit; undoing needs nothing
template <> struct RuleOf<proto::ViewerMsg::WatchTextFocus> : Row<Need::Control> {};
template <> struct RuleOf<proto::ViewerMsg::AccessTicket> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::AiAnalysis> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::Chat> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::Printing> : Row<Need::Own> {};      // download, to turn it on
template <> struct RuleOf<proto::ViewerMsg::DeviceScreen> : Row<Need::Own> {};  // control, to open
template <> struct RuleOf<proto::ViewerMsg::ListWindows> : Row<Need::Control, true> {};
template <> struct RuleOf<proto::ViewerMsg::ShowWindow> : Row<Need::None> {};  // needs app-only mode
template <> struct RuleOf<proto::ViewerMsg::ListApps> : Row<Need::Control, true> {};
template <> struct RuleOf<proto::ViewerMsg::OpenApp> : Row<Need::Control> {};
template <> struct RuleOf<proto::ViewerMsg::AppOnly> : Row<Need::Own> {};  // control, to turn it on
template <> struct RuleOf<proto::ViewerMsg::QuitShown> : Row<Need::Control> {};
template <> struct RuleOf<proto::ViewerMsg::Errand> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::AutoSize> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::PhoneScale> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::PhoneTurn> : Row<Need::None> {};
template <> struct RuleOf<proto::ViewerMsg::Waiting> : Row<Need::None> {};
// clang-format on

// The wire tag of the message kind M; kViewerTags when M is no viewer message.
template <typename M, std::size_t I = 0>
constexpr std::size_t wire_tag() {
  if constexpr (I == kViewerTags) {
    return kViewerTags;
  } else if constexpr (std::is_same_v<M, std::variant_alternative_t<I, proto::ViewerMsg::Variant>>) {
    return I;
  } else {
    return wire_tag<M, I + 1>();
  }
}

template <typename M>
concept ViewerKind = wire_tag<M>() < kViewerTags;

template <typename M>
concept HasRule = requires {
  { RuleOf<M>::need } -> std::convertible_to<Need>;
};

template <typename M>
constexpr Rule rule_of() {
  return Rule{proto::codec::name_of<M>(), RuleOf<M>::need, RuleOf<M>::answers};
}

// One row per wire tag, in tag order, each named after its message.
inline constexpr std::array<Rule, kViewerTags> kRules = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Rule, kViewerTags>{rule_of<std::variant_alternative_t<I, proto::ViewerMsg::Variant>>()...};
}(std::make_index_sequence<kViewerTags>{});

[[nodiscard]] bool permitted(Need need, const proto::Permissions& p);

}  // namespace core::host
