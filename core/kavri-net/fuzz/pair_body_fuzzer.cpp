// The body of POST /pair as a phone (or anyone on the LAN) sends it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "pair_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavri::net::HttpRequest request{kavri::net::http::verb::post, "/pair", 11};
  request.set(kavri::net::http::field::content_type, "application/json");
  request.body().assign(reinterpret_cast<const char*>(data), size);
  auto extracted = kavri::net::extract_pair_request(request);
  if (auto* response = std::get_if<kavri::net::HttpResponse>(&extracted)) (void)response->body().size();
  return 0;
}
