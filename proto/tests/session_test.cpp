#include "proto/session.hpp"

#include <gtest/gtest.h>

#include <boost/mp11/algorithm.hpp>
#include <functional>
#include <set>

using namespace proto;
using proto::codec::Bytes;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One row of the byte table: a value of any record type and its exact encoding.
struct ByteRow {
  std::string what;
  std::function<Bytes()> encode;
  std::function<bool(const Bytes&)> decodes_back;
  Bytes bytes;
};

template <typename T>
ByteRow row(std::string what, T value, Bytes bytes) {
  return ByteRow{std::move(what), [value] { return codec::encode(value); },
                 [value](const Bytes& b) {
                   auto back = codec::decode<T>(b, session_budget);
                   return back && *back == value;
                 },
                 std::move(bytes)};
}

// One refusal: bytes that a decoder of type T must refuse, with a phrase its error names.
struct RefuseRow {
  std::string what;
  std::function<base::Result<std::string>(const Bytes&)> decode;
  Bytes bytes;
  std::string phrase;
};

template <typename T>
RefuseRow refuse(std::string what, Bytes bytes, std::string phrase) {
  return RefuseRow{std::move(what),
                   [](const Bytes& b) -> base::Result<std::string> {
                     auto r = codec::decode<T>(b, session_budget);
                     if (!r) return base::fail(r.error());
                     return codec::debug_string(*r);
                   },
                   std::move(bytes), std::move(phrase)};
}

}  // namespace

TEST(SessionMessages, ByteExamples) {
  const Bytes mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::vector<ByteRow> rows = {
      // Host to viewer.
      row("host bye", HostMsg(HostMsg::Bye{}), {0x03}),
      row("shown closed", HostMsg(HostMsg::ShownClosed{}), {0x2B}),
      row("cursor", HostMsg(HostMsg::Cursor{0.5f, 0.25f, true}), {0x12, 0, 0, 0, 0x3F, 0, 0, 0x80, 0x3E, 0x01}),
      row("stats", HostMsg(HostMsg::Stats{4000, 20}), {0x0B, 0xFB, 0xA0, 0x0F, 0x14}),
      row("paste files done", HostMsg(HostMsg::PasteFilesDone{true, std::nullopt}), {0x10, 0x01, 0x00}),
      row("wake addresses", HostMsg(HostMsg::WakeAddresses{{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}}),
          cat({{0x20, 0x01}, mac})),
      row("capture", HostMsg(HostMsg::Capture{true}), {0x17, 0x01}),
      row("device screen", HostMsg(HostMsg::DeviceScreen{false}), {0x24, 0x00}),
      row("rejected", HostMsg(HostMsg::Rejected{RejectReason::AccessDenied}), {0x05, 0x02}),
      row("video codec", HostMsg(HostMsg::VideoCodec{VideoCodec::Hevc}), {0x15, 0x01}),
      row("text focus", HostMsg(HostMsg::TextFocus{TextField::Secret}), {0x1D, 0x02}),
      row("permissions", HostMsg(HostMsg::Permissions{{true, false, true, false, true, false}}),
          {0x0C, 1, 0, 1, 0, 1, 0}),
      row("still deciding", HostMsg(HostMsg::StillDeciding{30}), {0x2F, 0x1E}),
      // Viewer to host.
      row("waiting", ViewerMsg(ViewerMsg::Waiting{}), {0x2B}),
      row("viewer bye", ViewerMsg(ViewerMsg::Bye{}), {0x04}),
      row("list apps", ViewerMsg(ViewerMsg::ListApps{}), {0x23}),
      row("host audio", ViewerMsg(ViewerMsg::HostAudio{true}), {0x05, 0x01}),
      row("select display", ViewerMsg(ViewerMsg::SelectDisplay{-1, 200}), {0x11, 0x01, 0xFB, 0x90, 0x01}),
      row("decode stats", ViewerMsg(ViewerMsg::DecodeStats{2, 60, 300}), {0x0F, 0x02, 0x3C, 0xFB, 0x2C, 0x01}),
      row("video ack", ViewerMsg(ViewerMsg::VideoAck{0xFFFFFFFFu}), {0x0D, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF}),
      row("paste files empty", ViewerMsg(ViewerMsg::PasteFiles{{}}), {0x0C, 0x00}),
      row("pointer button", ViewerMsg(ViewerMsg::Input{InputEvent::PointerButton{MouseButton::Right, true}}),
          {0x00, 0x01, 0x01, 0x01}),
      // Input, display and media records.
      row("tap", InputEvent(InputEvent::Tap{}), {0x05}),
      row("move window", InputEvent(InputEvent::MoveWindow{}), {0x06}),
      row("pointer move", InputEvent(InputEvent::PointerMove{0.5f, 0.25f}), {0x00, 0, 0, 0, 0x3F, 0, 0, 0x80, 0x3E}),
      row("wheel", InputEvent(InputEvent::Wheel{-120, 1}), {0x02, 0xEF, 0x02}),
      row("button press", InputEvent(InputEvent::PointerButton{MouseButton::Middle, false}), {0x01, 0x02, 0x00}),
      // File, folder and clipboard records.
      row("file end", FileMsg(FileMsg::End{7}), {0x02, 0x07}),
      row("file cancel", FileMsg(FileMsg::Cancel{300}), {0x03, 0xFB, 0x2C, 0x01}),
      row("clip image any bytes", ClipItem(ClipItem::Image{{0xFF, 0x00}}), {0x01, 0x02, 0xFF, 0x00}),
      row("empty offer", ClipFilesOffer{9, {}, 2, false}, {0x09, 0x00, 0x02, 0x00}),
      // Errand and management records.
      row("errand screenshot", ErrandAsk(ErrandAsk::Screenshot{}), {0x00}),
      row("errand power sleep", ErrandAsk(ErrandAsk::Power{PowerAction::Sleep}), {0x05, 0x02}),
      row("errand manage processes", ErrandAsk(ErrandAsk::Manage{ManageAction::Processes{}}), {0x0E, 0x01}),
      row("wake", ManageAction(ManageAction::Wake{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}), cat({{0x0C}, mac})),
      row("health unknowns", Health{50, 1, 2, std::nullopt, 3, 4, std::nullopt, std::nullopt, 5},
          {50, 1, 2, 0x00, 3, 4, 0x00, 0x00, 5}),
      row("health cpu temp", Health{0, 0, 0, std::nullopt, 0, 0, std::int16_t(-5), std::nullopt, 0},
          {0, 0, 0, 0x00, 0, 0, 0x01, 0x09, 0x00, 0}),
      row("done carries reason", ErrandReply(ErrandReply::Done{true, "x"}), {0x04, 0x01, 0x01, 'x'}),
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.encode(), r.bytes);
    EXPECT_TRUE(r.decodes_back(r.bytes));
    // Bytes after a complete value are not examined.
    auto longer = cat({r.bytes, {0xAA, 0xBB}});
    EXPECT_TRUE(r.decodes_back(longer));
  }
}

TEST(SessionMessages, Refusals) {
  std::vector<RefuseRow> rows = {
      refuse<HostMsg>("host tag 48", {48}, "HostMsg variant 48 out of range 0..47"),
      refuse<HostMsg>("host tag 250", {250}, "HostMsg variant 250 out of range 0..47"),
      refuse<ViewerMsg>("viewer tag 44", {44}, "ViewerMsg variant 44 out of range 0..43"),
      refuse<ViewerMsg>("viewer tag 250", {250}, "ViewerMsg variant 250 out of range 0..43"),
      refuse<ViewerMsg>("u16 with 252 marker", {0x0F, 0xFC, 1, 0, 0, 0, 0, 0}, "not allowed for a 16-bit"),
      refuse<HostMsg>("ends early", {0x0B, 0xFB, 0xA0}, "ends"),
      refuse<HostMsg>("bool byte 2", {0x17, 0x02}, "bool"),
      refuse<HostMsg>("option tag 2", {0x10, 0x01, 0x02}, "option"),
      refuse<HostMsg>("text not utf-8", {0x02, 0x02, 0xC3, 0x28}, "UTF-8"),
      refuse<HostMsg>("permissions byte 2", {0x0C, 1, 1, 2, 0, 0, 0}, "bool"),
      refuse<InputEvent>("input tag 7", {0x07}, "InputEvent variant 7 out of range 0..6"),
      refuse<InputEvent>("mouse button 3", {0x01, 0x03, 0x01}, "MouseButton index 3 out of range 0..2"),
      refuse<HostMsg>("video codec 2", {0x15, 0x02}, "VideoCodec index 2 out of range 0..1"),
      refuse<HostMsg>("text field 4", {0x1D, 0x04}, "TextField index 4 out of range 0..3"),
      refuse<HostMsg>("reject reason 3", {0x05, 0x03}, "RejectReason index 3 out of range 0..2"),
      refuse<FileMsg>("file tag 5", {0x05}, "FileMsg variant 5 out of range 0..4"),
      refuse<ClipItem>("clip tag 2", {0x02}, "ClipItem variant 2 out of range 0..1"),
      refuse<DirListing>("parent byte 2", {0x01, 'a', 0x02}, "option"),
      refuse<ClipItem>("html not utf-8", {0x00, 0x01, 0xFF, 0x00}, "UTF-8"),
      refuse<ManageAction>("privacy 2", {0x0B, 0x02}, "bool"),
      refuse<ErrandAsk>("errand ask 18", {18}, "ErrandAsk variant 18 out of range 0..17"),
      refuse<ErrandReply>("errand reply 9", {9}, "ErrandReply variant 9 out of range 0..8"),
      refuse<ManageAction>("manage action 13", {13}, "ManageAction variant 13 out of range 0..12"),
      refuse<ErrandAsk>("power action 3", {0x05, 0x03}, "PowerAction index 3 out of range 0..2"),
      refuse<ViewerMsg>("ticket flag 2", {0x1C, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}, "bool"),
      refuse<HostMsg>("empty body", {}, "ends"),
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto out = r.decode(r.bytes);
    ASSERT_FALSE(out) << *out;
    EXPECT_NE(out.error().message().find(r.phrase), std::string::npos) << out.error().message();
  }
}

TEST(SessionMessages, DebugText) {
  EXPECT_EQ(codec::debug_string(HostMsg(HostMsg::Stats{4000, 20})), "Stats { bitrate_kbps: 4000, rtt_ms: 20 }");
  EXPECT_EQ(codec::debug_string(HostMsg(HostMsg::Rejected{RejectReason::NoAnswer})), "Rejected(NoAnswer)");
  EXPECT_EQ(codec::debug_string(HostMsg(HostMsg::Bye{})), "Bye");
  EXPECT_EQ(codec::debug_string(ErrandReply(ErrandReply::Done{false, "unsupported"})),
            "Done { ok: false, reason: \"unsupported\" }");
  EXPECT_EQ(codec::debug_string(ViewerMsg(ViewerMsg::Input{InputEvent::Tap{}})), "Input(Tap)");
}

// --- Generated round trip over every variant -----------------------------------------------------

namespace {

// Builds a value of any wire type by walking its description; `seed` varies the content so
// that every integer width form, optional state and nested variant gets exercised.
template <typename T>
T sample(unsigned seed);

template <typename E, std::size_t... I>
E sample_alternative(std::size_t index, unsigned seed, std::index_sequence<I...>) {
  E out;
  ((index == I ? (out = E(sample<std::variant_alternative_t<I, typename E::Variant>>(seed)), 0) : 0), ...);
  return out;
}

template <typename T>
T sample(unsigned seed) {
  if constexpr (std::is_same_v<T, bool>) {
    return seed % 2 == 1;
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return static_cast<std::uint8_t>(200 + seed);
  } else if constexpr (std::is_same_v<T, float>) {
    return 0.125f * static_cast<float>(seed) - 1.0f;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    const std::uint64_t forms[] = {7, 300, 70000, 1ull << 40};
    std::uint64_t v = forms[seed % 4];
    return static_cast<T>(std::min<std::uint64_t>(v, std::numeric_limits<T>::max()));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t v = (seed % 2 ? -1 : 1) * static_cast<std::int64_t>(seed * 1000 + 3);
    return static_cast<T>(std::clamp<std::int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  } else if constexpr (codec::DescribedEnum<T>) {
    return static_cast<T>(seed % codec::enum_count<T>);
  } else if constexpr (codec::is_std_array_u8<T>::value) {
    T a;
    a.fill(static_cast<std::uint8_t>(seed + 1));
    return a;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "t\xC3\xA9" + std::string(seed % 3, 'x');
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return Bytes(seed % 4 * 100, static_cast<std::uint8_t>(seed));
  } else if constexpr (codec::is_vector<T>::value) {
    T v;
    for (unsigned i = 0; i < seed % 3 + 1; ++i) v.push_back(sample<typename T::value_type>(seed + i));
    return v;
  } else if constexpr (codec::is_optional<T>::value) {
    if (seed % 2 == 0) return std::nullopt;
    return sample<typename T::value_type>(seed);
  } else if constexpr (codec::VariantEnum<T>) {
    return sample_alternative<T>(seed % T::variant_count, seed, std::make_index_sequence<T::variant_count>{});
  } else if constexpr (codec::Record<T>) {
    T v{};
    unsigned i = 0;
    boost::mp11::mp_for_each<codec::members_of<T>>([&](auto D) {
      v.*D.pointer = sample<std::remove_cvref_t<decltype(v.*D.pointer)>>(seed + i++);
    });
    return v;
  } else {
    static_assert(sizeof(T) == 0, "no sample for this type");
  }
}

template <typename Msg>
void round_trip_every_variant() {
  for (std::size_t index = 0; index < Msg::variant_count; ++index) {
    for (unsigned seed = 0; seed < 6; ++seed) {
      Msg m = sample_alternative<Msg>(index, seed, std::make_index_sequence<Msg::variant_count>{});
      ASSERT_EQ(m.index(), index);
      SCOPED_TRACE(codec::debug_string(m));
      auto bytes = codec::encode(m);
      EXPECT_EQ(bytes.size(), codec::encoded_size(m));
      ASSERT_FALSE(bytes.empty());
      EXPECT_EQ(bytes[0], index);  // the tag is one byte
      // Appending through a growing buffer writes the same bytes.
      Bytes grown;
      codec::VecSink sink{&grown};
      codec::write(sink, m);
      EXPECT_EQ(grown, bytes);
      auto back = Msg::decode(bytes);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, m);
      // Every proper prefix is refused.
      if (bytes.size() > 1) {
        EXPECT_FALSE(Msg::decode(std::span(bytes).first(bytes.size() - 1)));
      }
    }
  }
}

}  // namespace

TEST(SessionMessages, EveryHostVariantRoundTrips) {
  static_assert(HostMsg::variant_count == 48);
  round_trip_every_variant<HostMsg>();
}

TEST(SessionMessages, EveryViewerVariantRoundTrips) {
  static_assert(ViewerMsg::variant_count == 44);
  round_trip_every_variant<ViewerMsg>();
}

// --- Tags ----------------------------------------------------------------------------------------

namespace {

// One variant's tag byte, written out: a variant moved in its enumeration (say, swapped with one
// of the same shape, which every round trip would still pass) no longer has the tag of its row.
struct TagRow {
  std::string_view name;
  std::uint8_t tag;
  Bytes encoded;  // the variant with default fields
  bool decodes_as_itself;
};

template <typename V, typename Msg = std::conditional_t<std::is_constructible_v<HostMsg, V>, HostMsg, ViewerMsg>>
TagRow tag(std::uint8_t byte) {
  Bytes encoded = codec::encode(Msg(V{}));
  auto back = Msg::decode(encoded);
  return TagRow{V::type_name, byte, std::move(encoded), back && back->template is<V>()};
}

template <typename Msg>
void expect_tags(const std::vector<TagRow>& rows) {
  ASSERT_EQ(rows.size(), Msg::variant_count);
  std::set<std::uint8_t> seen;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.encoded.empty());
    EXPECT_EQ(r.encoded[0], r.tag);
    EXPECT_TRUE(r.decodes_as_itself);
    EXPECT_TRUE(seen.insert(r.tag).second) << "tag listed twice";
  }
}

}  // namespace

TEST(SessionMessages, EveryHostVariantHasItsTag) {
  expect_tags<HostMsg>({
      tag<HostMsg::Hello>(0x00), tag<HostMsg::Video>(0x01), tag<HostMsg::Clipboard>(0x02), tag<HostMsg::Bye>(0x03),
      tag<HostMsg::Accepted>(0x04), tag<HostMsg::Rejected>(0x05), tag<HostMsg::Audio>(0x06),
      tag<HostMsg::AudioUnavailable>(0x07), tag<HostMsg::DirListing>(0x08), tag<HostMsg::File>(0x09),
      tag<HostMsg::ScreenUnavailable>(0x0A), tag<HostMsg::Stats>(0x0B), tag<HostMsg::Permissions>(0x0C),
      tag<HostMsg::Reserved13>(0x0D), tag<HostMsg::RichClipboard>(0x0E), tag<HostMsg::ClipboardFiles>(0x0F),
      tag<HostMsg::PasteFilesDone>(0x10), tag<HostMsg::HostVersion>(0x11), tag<HostMsg::Cursor>(0x12),
      tag<HostMsg::CursorShape>(0x13), tag<HostMsg::Displays>(0x14), tag<HostMsg::VideoCodec>(0x15),
      tag<HostMsg::Scratch>(0x16), tag<HostMsg::Capture>(0x17), tag<HostMsg::Reserved24>(0x18),
      tag<HostMsg::Manageable>(0x19), tag<HostMsg::ManageDone>(0x1A), tag<HostMsg::ReconnectGrant>(0x1B),
      tag<HostMsg::ManageList>(0x1C), tag<HostMsg::TextFocus>(0x1D), tag<HostMsg::AccessRequired>(0x1E),
      tag<HostMsg::Chat>(0x1F), tag<HostMsg::WakeAddresses>(0x20), tag<HostMsg::PrintJob>(0x21),
      tag<HostMsg::PrivacyOff>(0x22), tag<HostMsg::PrivacyLost>(0x23), tag<HostMsg::DeviceScreen>(0x24),
      tag<HostMsg::Windows>(0x25), tag<HostMsg::WindowPreview>(0x26), tag<HostMsg::Apps>(0x27),
      tag<HostMsg::ShownApp>(0x28), tag<HostMsg::Popups>(0x29), tag<HostMsg::PopupImage>(0x2A),
      tag<HostMsg::ShownClosed>(0x2B), tag<HostMsg::ShownSize>(0x2C), tag<HostMsg::Errand>(0x2D),
      tag<HostMsg::DeviceScreenRefused>(0x2E), tag<HostMsg::StillDeciding>(0x2F),
  });
}

TEST(SessionMessages, EveryViewerVariantHasItsTag) {
  expect_tags<ViewerMsg>({
      tag<ViewerMsg::Input>(0x00), tag<ViewerMsg::RequestKeyframe>(0x01), tag<ViewerMsg::Stream>(0x02),
      tag<ViewerMsg::Clipboard>(0x03), tag<ViewerMsg::Bye>(0x04), tag<ViewerMsg::HostAudio>(0x05),
      tag<ViewerMsg::Audio>(0x06), tag<ViewerMsg::ListDir>(0x07), tag<ViewerMsg::Download>(0x08),
      tag<ViewerMsg::File>(0x09), tag<ViewerMsg::ShowCursor>(0x0A), tag<ViewerMsg::RichClipboard>(0x0B),
      tag<ViewerMsg::PasteFiles>(0x0C), tag<ViewerMsg::VideoAck>(0x0D), tag<ViewerMsg::LocalCursor>(0x0E),
      tag<ViewerMsg::DecodeStats>(0x0F), tag<ViewerMsg::AutoFps>(0x10), tag<ViewerMsg::SelectDisplay>(0x11),
      tag<ViewerMsg::VideoCodecs>(0x12), tag<ViewerMsg::CtrlAltDel>(0x13), tag<ViewerMsg::Reserved20>(0x14),
      tag<ViewerMsg::Recording>(0x15), tag<ViewerMsg::DatagramVideo>(0x16), tag<ViewerMsg::VideoLoss>(0x17),
      tag<ViewerMsg::SoundStamps>(0x18), tag<ViewerMsg::Manage>(0x19), tag<ViewerMsg::FitScreen>(0x1A),
      tag<ViewerMsg::WatchTextFocus>(0x1B), tag<ViewerMsg::AccessTicket>(0x1C), tag<ViewerMsg::AiAnalysis>(0x1D),
      tag<ViewerMsg::Chat>(0x1E), tag<ViewerMsg::Printing>(0x1F), tag<ViewerMsg::DeviceScreen>(0x20),
      tag<ViewerMsg::ListWindows>(0x21), tag<ViewerMsg::ShowWindow>(0x22), tag<ViewerMsg::ListApps>(0x23),
      tag<ViewerMsg::OpenApp>(0x24), tag<ViewerMsg::AppOnly>(0x25), tag<ViewerMsg::QuitShown>(0x26),
      tag<ViewerMsg::Errand>(0x27), tag<ViewerMsg::AutoSize>(0x28), tag<ViewerMsg::PhoneScale>(0x29),
      tag<ViewerMsg::PhoneTurn>(0x2A), tag<ViewerMsg::Waiting>(0x2B),
  });
}

TEST(SessionMessages, FixedSizes) {
  // Every variant without fields is its tag alone.
  auto unit_sizes = [](auto msg_tag) {
    using Msg = decltype(msg_tag);
    boost::mp11::mp_for_each<boost::mp11::mp_rename<typename Msg::Variant, boost::mp11::mp_list>>([](auto alt) {
      using A = decltype(alt);
      if constexpr (boost::mp11::mp_size<codec::members_of<A>>::value == 0) {
        EXPECT_EQ(codec::encoded_size(Msg(A{})), 1u) << A::type_name;
      }
    });
  };
  unit_sizes(HostMsg{});
  unit_sizes(ViewerMsg{});
  EXPECT_EQ(codec::encoded_size(HostMsg(HostMsg::Permissions{})), 7u);
  EXPECT_EQ(codec::encoded_size(HostMsg(HostMsg::Cursor{0.9f, 0.1f, false})), 10u);
  EXPECT_EQ(codec::encoded_size(ViewerMsg(ViewerMsg::AppOnly{true})), 2u);
}

TEST(SessionMessages, Constructors) {
  EXPECT_EQ(HostMsg::clipboard("a"), HostMsg(HostMsg::Clipboard{"a"}));
  EXPECT_EQ(ViewerMsg::file(FileMsg::End{3}), ViewerMsg(ViewerMsg::File{FileMsg::End{3}}));
  std::function<ViewerMsg(bool)> forward = ViewerMsg::recording;
  EXPECT_EQ(forward(true), ViewerMsg(ViewerMsg::Recording{true}));
}

TEST(SessionRules, ChatText) {
  std::string four_byte_2000;
  for (int i = 0; i < 2000; ++i) four_byte_2000 += "\xF0\x9F\x98\x80";
  std::string two_thousand_and_one(2001, 'a');
  struct Row {
    const char* what;
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"trimmed", "  word \n", "word"},
      {"only white space", " \t\xC2\xA0\xE3\x80\x80 ", ""},
      {"inner line breaks stay", " a\nb ", "a\nb"},
      {"2001 characters", two_thousand_and_one, std::string(2000, 'a')},
      {"2000 four-byte characters", four_byte_2000, four_byte_2000},
      {"zero width space stays", "\xE2\x80\x8Bhi\xE2\x80\x8B", "\xE2\x80\x8Bhi\xE2\x80\x8B"},
      {"next line and ideographic space", "\xC2\x85x\xE3\x80\x80", "x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(session::chat_text(r.in), r.out);
  }
  EXPECT_EQ(session::chat_text(four_byte_2000 + "\xF0\x9F\x98\x80").size(), 8000u);
}

TEST(SessionRules, StreamClamps) {
  EXPECT_EQ(session::clamp_stream({100, 0, 1'000'000}), (StreamSettings{360, 5, 320000}));
  EXPECT_EQ(session::clamp_stream({9000, 200, 10}), (StreamSettings{4320, 60, 300}));
  EXPECT_EQ(session::clamp_stream({1080, 30, 8000}), (StreamSettings{1080, 30, 8000}));
}

TEST(SessionRules, PasteFiles) {
  Permissions all{true, true, true, true, true, true};
  Permissions no_upload = all;
  no_upload.upload = false;
  Permissions no_control = all;
  no_control.control = false;
  auto finished = [](std::uint32_t id) { return id < 500; };
  std::vector<std::uint32_t> many(101);
  for (std::uint32_t i = 0; i < 101; ++i) many[i] = i;
  struct Row {
    const char* what;
    Permissions perms;
    std::vector<std::uint32_t> ids;
    std::optional<std::string_view> refusal;
  };
  const Row rows[] = {
      {"empty", all, {}, "noFiles"},
      {"101 ids", all, many, "tooMany"},
      {"no upload", no_upload, {1}, "notAllowed"},
      {"no control, empty list", no_control, {}, "notAllowed"},
      {"unknown", all, {1, 900}, "unknownFile"},
      {"fine", all, {1, 2}, std::nullopt},
      {"exactly 100", all, std::vector<std::uint32_t>(many.begin(), many.begin() + 100), std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(session::paste_files_refusal(r.perms, r.ids, finished), r.refusal);
  }
  EXPECT_EQ(session::paste_files_done(std::nullopt), HostMsg(HostMsg::PasteFilesDone{true, std::nullopt}));
  EXPECT_EQ(session::paste_files_done("clipboardFailed"),
            HostMsg(HostMsg::PasteFilesDone{false, std::string("clipboardFailed")}));
}

TEST(SessionRules, Phases) {
  EXPECT_TRUE(session::is_final(HostMsg(HostMsg::Bye{})));
  EXPECT_TRUE(session::is_final(HostMsg(HostMsg::Rejected{})));
  EXPECT_FALSE(session::is_final(HostMsg(HostMsg::Accepted{})));
  EXPECT_TRUE(session::is_final(ViewerMsg(ViewerMsg::Bye{})));
  EXPECT_FALSE(session::is_final(ViewerMsg(ViewerMsg::Waiting{})));

  EXPECT_TRUE(session::viewer_takes_in_admission(HostMsg(HostMsg::StillDeciding{5})));
  EXPECT_TRUE(session::viewer_takes_in_admission(HostMsg(HostMsg::Chat{"hi"})));
  EXPECT_FALSE(session::viewer_takes_in_admission(HostMsg(HostMsg::Hello{})));
  EXPECT_TRUE(session::viewer_ignores_in_session(HostMsg(HostMsg::Scratch{})));
  EXPECT_FALSE(session::viewer_ignores_in_session(HostMsg(HostMsg::Chat{})));
  EXPECT_TRUE(session::host_takes_in_admission(ViewerMsg(ViewerMsg::Waiting{})));
  EXPECT_FALSE(session::host_takes_in_admission(ViewerMsg(ViewerMsg::Stream{})));
  EXPECT_TRUE(session::host_ignores_in_session(ViewerMsg(ViewerMsg::CtrlAltDel{})));
  EXPECT_FALSE(session::host_ignores_in_session(ViewerMsg(ViewerMsg::Bye{})));

  EXPECT_TRUE(session::keep_when_congested(ViewerMsg(ViewerMsg::Input{InputEvent::Key{"a", true}})));
  EXPECT_TRUE(session::keep_when_congested(ViewerMsg(ViewerMsg::Input{InputEvent::PointerButton{}})));
  EXPECT_FALSE(session::keep_when_congested(ViewerMsg(ViewerMsg::Input{InputEvent::PointerMove{}})));
  EXPECT_FALSE(session::keep_when_congested(ViewerMsg(ViewerMsg::Chat{"x"})));
}

TEST(SessionRules, OpeningSequences) {
  Permissions perms{true, false, true, false, true, false};
  session::HostOpening plain{perms, true, {"restart"}, {}, std::nullopt};
  EXPECT_EQ(session::host_opening(plain),
            (std::vector<HostMsg>{HostMsg::Accepted{}, HostMsg::Permissions{perms}, HostMsg::Capture{true},
                                  HostMsg::Manageable{{"restart"}}}));
  session::HostOpening full = plain;
  full.wake = {MacAddress{1, 2, 3, 4, 5, 6}};
  full.grant = HostMsg::ReconnectGrant{"s", 600};
  auto seq = session::host_opening(full);
  ASSERT_EQ(seq.size(), 6u);
  EXPECT_TRUE(seq[4].is<HostMsg::WakeAddresses>());
  EXPECT_EQ(seq[5], HostMsg(HostMsg::ReconnectGrant{"s", 600}));

  auto v = session::viewer_opening({{1080, 30, 8000}, true, false, true, false});
  std::vector<std::string> names;
  for (const auto& m : v) names.push_back(codec::debug_string(m));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Stream(StreamSettings { max_height: 1080, fps: 30, bitrate_kbps: 8000 })", "HostAudio(true)",
                       "LocalCursor", "SoundStamps", "DatagramVideo", "ShowCursor(false)", "AutoFps(true)",
                       "AutoSize(false)"}));
}

TEST(SessionRules, NamesOfErrandsAndActions) {
  EXPECT_EQ(ErrandAsk(ErrandAsk::Power{PowerAction::ShutDown}).kind(), "shutdown");
  EXPECT_EQ(ErrandAsk(ErrandAsk::Data{}).kind(), "install");
  EXPECT_EQ(ErrandAsk(ErrandAsk::Manage{ManageAction::Uninstall{"k"}}).kind(), "uninstall");
  EXPECT_EQ(ErrandAsk(ErrandAsk::Manage{ManageAction::Kill{4}}).kind(), "manage");
  EXPECT_EQ(ErrandAsk(ErrandAsk::ListDir{}).kind(), "files");
  EXPECT_EQ(ManageAction(ManageAction::Kill{1}).group(), "processes");
  EXPECT_EQ(ManageAction(ManageAction::RunInstaller{}).group(), "install");
}

// --- Sound datagrams ----------------------------------------------------------------------------

TEST(SoundDatagram, Layout) {
  AudioPacket p{48000, 2, {1, 2, 3}};
  auto packet = codec::encode(p);
  struct Row {
    const char* what;
    Bytes datagram;
    std::optional<session::SoundDatagram> expect;
  };
  const Row rows[] = {
      {"stamped microphone", cat({{0x02, 0x78, 0x56, 0x34, 0x12, 0x01}, packet}),
       session::SoundDatagram{0x12345678u, true, p}},
      {"plain", packet, session::SoundDatagram{std::nullopt, false, p}},
      {"microphone only", cat({{0x01}, packet}), session::SoundDatagram{std::nullopt, true, p}},
      {"video datagram", cat({{0x56}, packet}), std::nullopt},
      {"empty", {}, std::nullopt},
      {"packet that does not decode", {0x02, 1, 2, 3, 4, 0xFB}, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(session::read_sound(r.datagram), r.expect);
  }
  EXPECT_EQ(session::encode_sound(p, 0x12345678u, true).value(), rows[0].datagram);
  EXPECT_EQ(session::encode_sound(p, std::nullopt, false).value(), packet);
  // An encoded packet at any real sample rate never starts with a mark byte.
  EXPECT_TRUE(packet[0] == 0xFB || packet[0] == 0xFC);
}

TEST(SoundDatagram, FiveBytesStartingWithStampMarkHaveNoStamp) {
  // All five bytes are the packet: sample rate 2, one channel, two bytes of data.
  Bytes five{0x02, 0x01, 0x02, 0xAB, 0xCD};
  auto d = session::read_sound(five);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->stamp);
  EXPECT_FALSE(d->mic);
  EXPECT_EQ(d->packet, (AudioPacket{2, 1, {0xAB, 0xCD}}));
}

TEST(SoundDatagram, RatesThatReadAsMarksAreRefusedAndTheRestReadBack) {
  // A packet's first byte is its rate below 251 Hz: 1, 2 and 86 would read as the microphone
  // mark, the stamp or a video datagram.
  for (std::uint32_t rate : {1u, 2u, 86u, 0u, 3u, 85u, 87u, 250u, 251u, 8000u, 48000u}) {
    bool refused = rate == 1 || rate == 2 || rate == 86;
    for (int form = 0; form < 4; ++form) {
      std::optional<std::uint32_t> stamp;
      if (form & 1) stamp = 0x01020356u;
      bool mic = (form & 2) != 0;
      SCOPED_TRACE(testing::Message() << rate << " Hz, form " << form);
      AudioPacket p{rate, 1, Bytes(rate % 7 + 4, 0x02)};
      auto datagram = session::encode_sound(p, stamp, mic);
      ASSERT_EQ(datagram.has_value(), !refused);
      if (refused) {
        EXPECT_NE(datagram.error().message().find("reads back as a datagram mark"), std::string::npos);
        continue;
      }
      EXPECT_EQ(session::read_sound(*datagram), (session::SoundDatagram{stamp, mic, p}));
    }
  }
}

TEST(SoundDatagram, FuzzFindingPacketAtOneHertz) {
  // A stamped datagram whose packet gives its rate of 1 Hz in the two-byte form: it reads, but
  // written again the rate's byte would follow the stamp as the microphone mark.
  const Bytes found{0x02, 0x78, 0x56, 0x34, 0x11, 0xFB, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2F, 0x00, 0x00, 0x00, 0x02, 0x03};
  auto d = session::read_sound(found);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stamp, 0x11345678u);
  EXPECT_FALSE(d->mic);
  EXPECT_EQ(d->packet, (AudioPacket{1, 0, {}}));
  EXPECT_FALSE(session::encode_sound(d->packet, d->stamp, d->mic));
}

TEST(SoundDatagram, DecodingBudget) {
  for (std::size_t n : {std::size_t{16370}, std::size_t{16371}}) {
    AudioPacket p{48000, 1, Bytes(n, 0x11)};
    auto datagram = session::encode_sound(p, 77u, false).value();
    auto d = session::read_sound(datagram);
    EXPECT_EQ(d.has_value(), n == 16370) << n;
    // Inside a session message the same packet always decodes.
    auto msg = HostMsg::decode(codec::encode(HostMsg(HostMsg::Audio{p})));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->get_if<HostMsg::Audio>()->packet, p);
  }
}

TEST(SoundDatagram, Stamp) {
  using namespace std::chrono;
  base::VirtualClock clock(base::Clock::Wall(milliseconds((1ull << 32) + 1234)));
  EXPECT_EQ(session::sound_stamp(clock), 1234u);  // wraps at 32 bits
  clock.set_wall(base::Clock::Wall(milliseconds(-5000)));
  EXPECT_EQ(session::sound_stamp(clock), 0u);
}
