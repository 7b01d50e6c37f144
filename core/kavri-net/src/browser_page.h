// GET /browser: a fixed page that lets any browser on the LAN act as the
// camera. It captures camera and microphone, makes a WebRTC offer, posts it to
// /whip/session as application/sdp and applies the reply as the answer. It
// neither pairs nor sends PATCH or DELETE.
#pragma once

#include <string_view>

#include "router.h"

namespace kavri::net {

// The page's bytes (UTF-8 HTML), the same on every call.
std::string_view browser_page_html();

// 200, Content-Type "text/html; charset=utf-8", the page.
HttpResponse browser_mode_page();

}  // namespace kavri::net
