/*
 * Helpers for reading a request. parse_buffered drives a Beast parser over bytes already buffered.
 * plain_chunked_or_none and expects_continue inspect the parsed header. reply_for_read_error maps
 * a failed read to an optional error reply.
 */
#include "request_parse.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <iterator>
#include <string_view>

namespace kavri::net {

namespace beast = boost::beast;

beast::error_code parse_buffered(RequestParser& parser, beast::flat_buffer& buffer, bool through_body) {
  // With eager set, one put call continues from the header into the body; without it, parsing
  // stops at the end of the header.
  parser.eager(through_body);
  beast::error_code ec;
  while (!(through_body ? parser.is_done() : parser.is_header_done())) {
    if (buffer.size() == 0) return http::error::need_more;
    // put reports how many bytes it consumed, and those bytes leave the buffer even when an error
    // followed them.
    const auto used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec) return ec;
    // No bytes taken and no error means the buffered bytes do not complete the next element, such
    // as an unfinished header line.
    if (used == 0) return http::error::need_more;
  }
  return ec;
}

bool plain_chunked_or_none(const HttpRequest& request) {
  const auto [first, last] = request.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  // Two or more Transfer-Encoding fields are refused outright.
  if (std::next(first) != last) return false;
  std::string_view value = first->value();
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return beast::iequals(value, "chunked");
}

bool expects_continue(const HttpRequest& request) {
  auto it = request.find(http::field::expect);
  return request.version() >= 11 && it != request.end() && beast::iequals(it->value(), "100-continue");
}

std::optional<HttpResponse> reply_for_read_error(const beast::error_code& ec) {
  if (ec == http::error::body_limit) {
    return make_response(http::status::payload_too_large, "Failed to buffer the request body: " + ec.message());
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return make_response(http::status::request_header_fields_too_large);
  }
  // Any other code in Beast's HTTP category counts as malformed, except end_of_stream and
  // partial_message. Those two, and codes from other categories such as socket errors, get no
  // reply.
  if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return make_response(http::status::bad_request);  // malformed request line, header or chunk
  }
  return std::nullopt;
}

}  // namespace kavri::net
