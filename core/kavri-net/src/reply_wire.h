// The bytes of a reply as the signaling server sends them.
#pragma once

#include <string>

#include "router.h"

namespace kavri::net {

// Writes `response` into `out` (replacing what it held) byte for byte as
// Beast's serializer would: the start line, the fields in their order, the
// body; so that a reply goes out in one write from one buffer. `out` keeps its
// capacity from reply to reply: a connection's replies cost no allocation once
// it has sent its largest. Only for replies with a Content-Length body (not
// chunked).
void serialize_reply(const HttpResponse& response, std::string& out);

}  // namespace kavri::net
