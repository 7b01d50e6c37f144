/*
 * Turns daemon replies (status, streamed snapshots, pairing info, the paired-device list, command
 * results and diagnostics) into terminal lines without line feeds. Numbers go through `fixed`,
 * which formats with `snprintf` and retries on the heap when the stack buffer is too short.
 * `pad_left` right-aligns numbers in the watch and diagnostics columns. Every string taken from a
 * reply passes through `shown`, so control characters are escaped before they join a line. Each
 * optional submessage adds its block only when present, and the functions keep no state between
 * calls.
 */
#include "format.h"

#include <cmath>
#include <cstdio>

#include "outside_text.h"

namespace kavri::ctl {

std::string fixed(double value, int decimals) {
  // NaN is handled before `printf` so every NaN, with either sign, prints as "NaN" rather than the
  // C library's own spelling.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // glibc's printf converts the exact binary value and rounds ties to even in
  // the default rounding mode, so 0.125 gives 0.12 and 12.345 (stored just
  // below) gives 12.3.
  char buffer[512];
  // The precision comes from `*`. The return value is the full length needed, even when the output
  // was cut short.
  int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  // A negative return is an encoding failure, and it is reported as "NaN" like a non-number.
  if (n < 0) return "NaN";
  // The text fits only if n is strictly less than the buffer size, leaving room for the
  // terminator. For example, 1e20 with one decimal gives 23 characters and returns here.
  if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(n));
  // The second pass needs n + 1 bytes for the terminator that `snprintf` always writes. The
  // `resize` then drops that terminator.
  std::string large(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(large.data(), large.size(), "%.*f", decimals, value);
  large.resize(static_cast<std::size_t>(n));
  return large;
}

std::string pad_left(const std::string& text, std::size_t width) {
  // Width counts bytes, not displayed columns. Text at or over the width is returned untouched and
  // never cut, so wide values widen the line.
  if (text.size() >= width) return text;
  return std::string(width - text.size(), ' ') + text;
}

// The parameter is an `int` so unknown numbers can arrive. `default` covers both the real
// disconnected value and anything outside the enumeration, such as 7 or -1.
std::string state_name(int state) {
  switch (state) {
    case kavri::StatePairing:
      return "StatePairing";
    case kavri::StateConnecting:
      return "StateConnecting";
    case kavri::StateConnected:
      return "StateConnected";
    case kavri::StateReconnecting:
      return "StateReconnecting";
    default:
      return "StateDisconnected";
  }
}

namespace {

std::string boolean(bool value) { return value ? "true" : "false"; }

// A text from the daemon (most of them a phone's or another client's) as a
// terminal line may carry it: no control character reaches the terminal.
std::string shown(const std::string& text) { return escape_control_characters(text); }

}  // namespace

// The state line always comes first. Every later block depends on its `has_` check, so a reply
// with no submessages yields just one line.
std::vector<std::string> status_lines(const kavri::DaemonStatus& s) {
  std::vector<std::string> lines{"Connection State: " + state_name(s.state())};
  if (s.has_connected_device()) {
    const auto& d = s.connected_device();
    lines.push_back("Connected Device: " + shown(d.device_name()) + " (" + shown(d.platform()) + ")");
  }
  if (s.has_telemetry()) {
    const auto& t = s.telemetry();
    // Latency and bitrate show one decimal and loss shows two. Battery is an integer printed by
    // `to_string`.
    lines.push_back("Telemetry: Latency: " + fixed(t.latency_ms(), 1) + " ms | Bitrate: " + fixed(t.bitrate_mbps(), 1) +
                    " Mbps | Loss: " + fixed(t.packet_loss_pct(), 2) +
                    "% | Battery: " + std::to_string(t.phone_battery_pct()) + "%");
  }
  if (s.has_camera()) {
    const auto& c = s.camera();
    lines.push_back("Camera: Facing: " + shown(c.facing()) + " | Lens: " + shown(c.lens()) + " | Torch: " + boolean(c.torch()));
  }
  if (s.has_audio()) {
    const auto& a = s.audio();
    lines.push_back("Audio: " + std::to_string(a.channels()) + " channels | Quality: " + shown(a.quality()) + " (" +
                    std::to_string(a.bitrate_bps()) + " bps)");
  }
  return lines;
}

std::vector<std::string> watch_lines(const kavri::DaemonStatus& s) {
  // Snapshots without telemetry produce no line, so the caller prints nothing for them.
  if (!s.has_telemetry()) return {};
  const auto& t = s.telemetry();
  // The widths suit typical values: 5.0 becomes " 5.0" in width 4. A longer value such as bitrate
  // 12.25, which becomes "12.2", simply overflows width 3. Loss uses one decimal here but two in
  // the status block.
  return {"[" + state_name(s.state()) + "] Latency: " + pad_left(fixed(t.latency_ms(), 1), 4) +
          " ms | Bitrate: " + pad_left(fixed(t.bitrate_mbps(), 1), 3) +
          " Mbps | Loss: " + pad_left(fixed(t.packet_loss_pct(), 1), 3) +
          "% | Battery: " + pad_left(std::to_string(t.phone_battery_pct()), 2) +
          "% | L: " + pad_left(fixed(t.audio_db_left(), 1), 4) + " dB | R: " + pad_left(fixed(t.audio_db_right(), 1), 4) +
          " dB"};
}

std::vector<std::string> pairing_lines(const kavri::PairingInfo& info) {
  std::vector<std::string> lines{
      "=== Pair Your Phone ===",
      "6-Digit Code: " + shown(info.six_digit_code()),
      "QR Payload:   " + shown(info.qr_payload()),
      "Nearby Devices detected: " + std::to_string(info.nearby_devices_size()),
  };
  for (const auto& d : info.nearby_devices()) {
    lines.push_back(" - " + shown(d.device_name()) + " (IP: " + shown(d.ip_address()) + ")");
  }
  return lines;
}

std::vector<std::string> device_list_lines(const kavri::PairedDevicesList& list) {
  std::vector<std::string> lines{"Paired Phones (" + std::to_string(list.devices_size()) + " total):"};
  for (const auto& d : list.devices()) {
    lines.push_back(" - " + shown(d.device_name()) + " [" + shown(d.device_id()) + "]: Paired: " + shown(d.paired_at()) +
                    ", Auto-connect: " + boolean(d.auto_connect()));
  }
  return lines;
}

std::vector<std::string> forget_lines(const kavri::CommandResponse& reply) {
  return {"Result: " + boolean(reply.success()) + " (" + shown(reply.message()) + ")"};
}

std::vector<std::string> diagnostics_lines(const kavri::DiagnosticsReport& r) {
  std::vector<std::string> lines{"Health: " + shown(r.health_status())};
  if (r.has_stages()) {
    const auto& st = r.stages();
    // `label` is a `const char*`. The `+` works because its right operand is a `std::string`.
    // Width 4 right-aligns "8.0" as " 8.0", while "123.5" overflows it.
    auto stage = [&lines](const char* label, double ms) { lines.push_back(label + pad_left(fixed(ms, 1), 4) + " ms"); };
    lines.emplace_back("Latency Breakdown:");
    stage(" - Camera Exposure:     ", st.camera_exposure_ms());
    stage(" - Hardware Encode:     ", st.hardware_encode_ms());
    stage(" - Network Transit:     ", st.network_transit_ms());
    stage(" - Jitter Buffer:       ", st.jitter_buffer_ms());
    stage(" - Hardware Decode:     ", st.hardware_decode_ms());
    stage(" - Sink Push:           ", st.sink_output_ms());
    stage(" = Total Glass-to-Glass ", st.total_ms());
  }
  // The system block does not depend on stages. Either block may appear alone, directly after the
  // health line.
  if (r.has_system()) {
    const auto& sys = r.system();
    lines.emplace_back("System:");
    lines.push_back(" - Video Sink: " + shown(sys.video_sink_type()));
    lines.push_back(" - Audio Sink: " + shown(sys.audio_sink_type()));
    lines.push_back(" - Video Decoder: " + shown(sys.video_decoder()));
  }
  return lines;
}

}  // namespace kavri::ctl
