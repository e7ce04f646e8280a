#include "app/program/commands_settings.hpp"

#include <algorithm>
#include <utility>

namespace app {

using dispatch::Answer;
using dispatch::Args;

namespace {

std::optional<std::string> account_email(AppState& st) {
  auto account = st.account.lock();
  return account->email;
}

// The state, or the error that ends the call.

Answer answer_status(const base::Status& st) {
  if (!st) return base::fail(st.error().message());
  return nullptr;
}

Answer get_settings(Args& a) {
  TL_TAKE(st, a.state());
  const auto email = account_email(*st);  // the account lock is released before the settings lock
  auto settings = st->settings.lock();
  return settings_view(*settings, email);
}

// A field that a simple setter stores.
template <auto Field>
Answer set_flag(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(enabled, a.get<bool>("enabled"));
  (*st->settings.lock()).*Field = enabled;
  return answer_status(save_settings(*st));
}

Answer set_viewer_defaults(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(defaults, a.get<ViewerDefaults>("defaults"));
  st->settings.lock()->viewer = std::move(defaults);
  return answer_status(save_settings(*st));
}

base::Status security_unlocked(AppState& st) {
  if (!st.hooks.security_unlocked) return {};
  return st.hooks.security_unlocked(st);
}

// A field the host acts on: refused in session; the host is told even when the save failed, so
// that what the pages show is what the host enforces.
template <auto Field>
Answer set_guarded(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(enabled, a.get<bool>("enabled"));
  if (auto unlocked = security_unlocked(*st); !unlocked) return base::fail(unlocked.error().message());
  (*st->settings.lock()).*Field = enabled;
  auto saved = save_settings(*st);
  if (st->hooks.sync_host_policy) st->hooks.sync_host_policy(*st);
  return answer_status(saved);
}

Answer set_share_history(Args& a) {
  (void)a.handle();
  TL_TAKE(st, a.state());
  TL_TAKE(on, a.get<bool>("on"));
  if (auto unlocked = security_unlocked(*st); !unlocked) return base::fail(unlocked.error().message());
  const auto email = account_email(*st);
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st->clock->unix_seconds()));
  {
    auto s = st->settings.lock();
    if (!on) {
      s->share_history_since.reset();
      s->share_history_account.reset();
    } else if (!email) {
      s->share_history_since = now;
      s->share_history_account.reset();
    } else if (!(s->share_history_since && s->share_history_account == email)) {
      s->share_history_since = now;
      s->share_history_account = email;
    }
  }
  if (auto saved = save_settings(*st); !saved) return base::fail(saved.error().message());
  if (st->hooks.spawn_share_history) st->hooks.spawn_share_history(*st);
  return nullptr;
}

constexpr dispatch::Command rows[] = {
    dispatch::sync("get_settings", get_settings),
    dispatch::sync("set_viewer_defaults", set_viewer_defaults),
    dispatch::sync("set_share_history", set_share_history),
    dispatch::sync("set_allow_capture", set_guarded<&Settings::allow_capture>),
    dispatch::sync("set_password_only", set_guarded<&Settings::password_only>),
    dispatch::sync("set_allow_privacy", set_guarded<&Settings::allow_privacy>),
    dispatch::sync("set_session_glow", set_flag<&Settings::session_glow>),
    dispatch::sync("set_close_to_tray", set_flag<&Settings::close_to_tray>),
    dispatch::sync("set_send_diagnostics", set_flag<&Settings::send_diagnostics>),
};

}  // namespace

base::Status save_settings(AppState& state) {
  auto serial = state.settings_save.lock();
  const Settings copy = *state.settings.lock();
  return settings::save(state.settings_path, copy);
}

nlohmann::ordered_json settings_view(const Settings& s, const std::optional<std::string>& email) {
  const bool share = s.share_history_since && s.share_history_account && email && *email == *s.share_history_account;
  nlohmann::ordered_json v;
  v["unattended"] = s.unattended_password.has_value();
  v["micDevice"] = s.mic_device ? nlohmann::ordered_json(*s.mic_device) : nullptr;
  v["speakerDevice"] = s.speaker_device ? nlohmann::ordered_json(*s.speaker_device) : nullptr;
  v["viewer"] = nlohmann::ordered_json::parse(settings::to_compact_json(s.viewer));
  v["shareHistory"] = share;
  v["closeToTray"] = s.close_to_tray;
  v["acceptIncoming"] = s.accept_incoming;
  v["allowCapture"] = s.allow_capture;
  v["allowPrivacy"] = s.allow_privacy;
  v["sessionGlow"] = s.session_glow;
  v["passwordOnly"] = s.password_only;
  v["ringOnRequest"] = s.ring_on_request;
  v["callSounds"] = s.call_sounds;
  v["dialTones"] = s.dial_tones;
  v["sessionSounds"] = s.session_sounds;
  v["incomingTone"] = s.incoming_tone;
  v["outgoingTone"] = s.outgoing_tone;
  v["soundVolume"] = s.sound_volume;
  v["sendDiagnostics"] = s.send_diagnostics;
  return v;
}

std::span<const dispatch::Command> settings_commands() { return rows; }

}  // namespace app
