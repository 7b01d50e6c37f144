// Reading a request as the signaling server does: what its buffer already
// holds parsed without a socket read, the transfer codings it takes, the
// interim reply a client may wait for, and the reply a failed read earns.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>

#include "router.h"

namespace kavri::net {

using RequestParser = http::request_parser<http::string_body>;

// Feeds `parser` what `buffer` already holds, up to the end of the header
// (or, with `through_body`, of the whole message), taking what it used out of
// the buffer, as Beast's read does before it reads from the socket. Returns
// need_more when the buffer runs out first (then the socket must be read),
// else the parser's error, if any. A request that came in one segment is so
// parsed without another round through the event loop.
boost::beast::error_code parse_buffered(RequestParser& parser, boost::beast::flat_buffer& buffer,
                                        bool through_body);

// True when the request's transfer codings, if any, are exactly "chunked":
// one field, one coding. Anything else leaves the body's length in doubt.
bool plain_chunked_or_none(const HttpRequest& request);

// True when an HTTP/1.1 client asks for "100 Continue" before it sends the
// body.
bool expects_continue(const HttpRequest& request);

// The reply to a request that failed to read: 413 "Failed to buffer the
// request body: " + detail past the body limit, 431 past the header limit,
// 400 for a malformed request line, header or chunk (all without the
// cross-origin headers, which the caller adds); or nothing when the
// connection should just close (the peer left, timed out, or the stream is
// unusable).
std::optional<HttpResponse> reply_for_read_error(const boost::beast::error_code& ec);

}  // namespace kavri::net
