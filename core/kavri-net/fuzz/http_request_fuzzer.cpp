// Bytes arriving on a signaling connection: parsed by the server's own parse
// steps (its limits, its transfer-coding check, a request at a time,
// keep-alive), answered by the real router with its session registry and
// pairing manager, and the reply (or the refusal) written as the server
// writes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/buffer.hpp>

#include "http_limits.h"
#include "media_activity.h"
#include "pairing.h"
#include "reply_wire.h"
#include "request_parse.h"
#include "session.h"
#include "whip.h"

namespace {

struct Server {
  boost::asio::io_context context;
  kavri::net::Router router;

  Server() {
    // The pairing manager reads (and would write) the paired-device file
    // under HOME: keep it away from the user's.
    static char home[] = "/tmp/kavri-fuzz-XXXXXX";
    if (::mkdtemp(home) != nullptr) {
      ::setenv("HOME", home, 1);
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
      });
    }
    kavri::net::WhipHooks hooks;
    hooks.session_manager = std::make_shared<kavri::net::SessionManager>(context.get_executor(),
                                                                         std::make_shared<kavri::MediaActivity>());
    hooks.pairing_manager = std::make_shared<kavri::net::PairingManager>("127.0.0.1", 8443, "SHA256:FUZZ");
    router = kavri::net::create_whip_router(std::move(hooks));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server* server = new Server();
  const kavri::net::HttpLimits limits;
  boost::beast::flat_buffer buffer;
  buffer.commit(boost::asio::buffer_copy(buffer.prepare(size), boost::asio::const_buffer(data, size)));
  std::string wire;
  for (;;) {
    kavri::net::RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    auto ec = kavri::net::parse_buffered(parser, buffer, false);
    if (!ec && !kavri::net::plain_chunked_or_none(parser.get())) break;
    if (!ec) ec = kavri::net::parse_buffered(parser, buffer, true);
    if (ec) {
      if (auto refusal = kavri::net::reply_for_read_error(ec)) kavri::net::serialize_reply(*refusal, wire);
      break;
    }
    kavri::net::HttpRequest request = parser.release();
    auto response = server->router.handle(request, "192.0.2.7");
    kavri::net::serialize_reply(response, wire);
    if (!request.keep_alive()) break;
  }
  // Timers the registry started (heartbeats) run to completion here.
  server->context.poll();
  server->context.restart();
  return 0;
}
