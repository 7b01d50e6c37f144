/*
 * Writes a response's start line, its fields in order, a blank line and the body into one reused
 * string.
 */
#include "reply_wire.h"

namespace kavri::net {

void serialize_reply(const HttpResponse& response, std::string& out) {
  out.clear();
  const unsigned version = response.version();
  const unsigned code = response.result_int();
  // The digits come from division: version 11 gives "1.1" and status 404 gives '4', '0', '4'. The
  // version is read as two digits and the status as three.
  const char start[13] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                          static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                          static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
  out.append(start, sizeof start);
  out += response.reason();
  out += "\r\n";
  for (const auto& field : response) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  out += response.body();
}

}  // namespace kavri::net
