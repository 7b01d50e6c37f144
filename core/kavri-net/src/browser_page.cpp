/*
 * Holds the /browser page as one constant and serves it either as a view of its bytes or as a 200
 * reply, with the same text each time.
 */
#include "browser_page.h"

namespace kavri::net {

namespace {

// The page's script asks for 1280x720 video at 30 fps plus audio and adds every captured track to
// one peer connection. It posts the offer's SDP and applies the reply body as the answer. An error
// at any step shows an alert and leaves the button enabled.
constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Kavri — Browser Mode</title>
<style>
body { font-family: system-ui, sans-serif; background: #0F0F0F; color: #fff; padding: 24px; text-align: center; }
video { width: 100%; max-width: 480px; border-radius: 16px; background: #222; margin-top: 16px; }
button { padding: 12px 24px; border-radius: 12px; font-size: 16px; font-weight: 600; background: #fff; color: #000; border: none; cursor: pointer; margin-top: 16px; }
.badge { display: inline-block; padding: 4px 12px; background: #333; border-radius: 999px; font-size: 12px; }
</style>
</head>
<body>
<h1>Kavri Browser Mode</h1>
<p class="badge">No app required · Standard WebRTC</p>
<div><video id="preview" autoplay playsinline muted></video></div>
<button id="startBtn">Start Streaming</button>
<script>
document.getElementById('startBtn').onclick = async () => {
  const btn = document.getElementById('startBtn');
  try {
    const stream = await navigator.mediaDevices.getUserMedia({
      video: { width: 1280, height: 720, frameRate: 30 },
      audio: true
    });
    document.getElementById('preview').srcObject = stream;
    const pc = new RTCPeerConnection();
    stream.getTracks().forEach(track => pc.addTrack(track, stream));
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    const res = await fetch('/whip/session', {
      method: 'POST',
      headers: { 'Content-Type': 'application/sdp' },
      body: offer.sdp
    });
    const answer = await res.text();
    await pc.setRemoteDescription({ type: 'answer', sdp: answer });
    btn.textContent = 'Streaming Live';
    btn.disabled = true;
  } catch (e) {
    alert('Error accessing camera: ' + e.message);
  }
};
</script>
</body>
</html>
)html";

}  // namespace

// The view refers to a string literal with static storage, so it stays valid for the whole
// program.
std::string_view browser_page_html() { return kPage; }

// Each call builds a std::string copy of the page for the body.
HttpResponse browser_mode_page() {
  return make_response(http::status::ok, std::string(kPage), "text/html; charset=utf-8");
}

}  // namespace kavri::net
