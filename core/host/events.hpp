// The host core's events to the application, on an unbounded channel whose sending side the
// host's shared state keeps. The variant order is the events' index.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "proto/session_records.hpp"

namespace core::host {

// One file moved in a session.
struct FileRecord {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t at = 0;  // seconds since the UNIX epoch
  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

// The record of one ended session.
struct SessionSummary {
  std::vector<FileRecord> sent;
  std::vector<FileRecord> received;
  std::uint64_t input_events = 0;
  std::uint32_t folders_browsed = 0;
  bool sound = false;
  bool microphone = false;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

namespace host_event {
struct Connecting {};
struct Online {
  std::uint64_t id = 0;
};
struct Offline {
  std::string error;  // the short code of the error that ended the connection
};
struct IdRefused {};
struct AuthFailed {};
struct Request {
  std::string name;
  std::string fingerprint;
  std::uint64_t request_id = 0;
  std::uint64_t viewer_id = 0;
};
struct RequestClosed {
  std::uint64_t request_id = 0;
};
struct SessionStarted {
  std::string name;
  std::uint64_t viewer_id = 0;
  proto::Permissions permissions;
  bool unattended = false;
  // Turns true once the session's first picture is on its way to the viewer, or the session
  // has ended without one: work the application can put off should wait for it, not take the
  // capture's and the encoder's time at the start. None from a core that does not tell.
  std::optional<base::Watch<bool>> first_picture{};
};
struct SessionEnded {
  std::string reason;
  SessionSummary summary;
};
struct FileReceived {
  std::string name;
  std::string path;
};
struct VoiceFailed {};
struct Chat {
  std::string text;
};
struct Privacy {
  bool on = false;
};
struct SharedDisplay {
  std::optional<std::pair<std::int32_t, std::int32_t>> origin;
};
struct ViewerRecording {
  bool on = false;
};
struct ViewerAi {
  bool on = false;
};
struct Errand {
  std::string viewer;
  std::string action;
  std::optional<std::string> program;
  std::uint64_t viewer_id = 0;
};
}  // namespace host_event

struct HostEvent {
  using Connecting = host_event::Connecting;
  using Online = host_event::Online;
  using Offline = host_event::Offline;
  using IdRefused = host_event::IdRefused;
  using AuthFailed = host_event::AuthFailed;
  using Request = host_event::Request;
  using RequestClosed = host_event::RequestClosed;
  using SessionStarted = host_event::SessionStarted;
  using SessionEnded = host_event::SessionEnded;
  using FileReceived = host_event::FileReceived;
  using VoiceFailed = host_event::VoiceFailed;
  using Chat = host_event::Chat;
  using Privacy = host_event::Privacy;
  using SharedDisplay = host_event::SharedDisplay;
  using ViewerRecording = host_event::ViewerRecording;
  using ViewerAi = host_event::ViewerAi;
  using Errand = host_event::Errand;

  std::variant<Connecting, Online, Offline, IdRefused, AuthFailed, Request, RequestClosed, SessionStarted,
               SessionEnded, FileReceived, VoiceFailed, Chat, Privacy, SharedDisplay, ViewerRecording, ViewerAi,
               Errand>
      value;

  template <typename T>
    requires(!std::same_as<T, HostEvent>)
  HostEvent(T v) : value(std::move(v)) {}  // NOLINT: every variant converts

  [[nodiscard]] std::size_t index() const { return value.index(); }
  template <typename T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

// The sending side of the event channel; a send after the application closed its receiver is
// dropped.
using EventSender = base::Channel<HostEvent>;

}  // namespace core::host
