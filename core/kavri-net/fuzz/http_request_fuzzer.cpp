// Bytes arriving on a signaling connection: parsed as the server parses them
// (its limits, a request at a time, keep-alive) and answered by the real
// router with its session registry and pairing manager.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "http_server.h"
#include "media_activity.h"
#include "pairing.h"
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
  namespace http = boost::beast::http;
  const kavri::net::HttpLimits limits;
  boost::asio::const_buffer input(data, size);
  while (input.size() > 0) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    parser.eager(true);
    boost::beast::error_code ec;
    while (!ec && !parser.is_done() && input.size() > 0) {
      const std::size_t n = parser.put(input, ec);
      if (ec == http::error::need_more) break;
      input += n;
      if (n == 0) break;
    }
    if (ec || !parser.is_done()) break;
    kavri::net::HttpRequest request = parser.release();
    auto response = server->router.handle(request, "192.0.2.7");
    (void)response.body().size();
    if (!request.keep_alive()) break;
  }
  // Timers the registry started (heartbeats) run to completion here.
  server->context.poll();
  server->context.restart();
  return 0;
}
