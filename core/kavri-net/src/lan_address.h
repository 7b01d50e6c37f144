// The desktop's address on the local network: what phones are told to use
// when no address is given.
#pragma once

#include <string>

namespace kavri::net {

// The local IPv4 address that the system's routing would use towards the
// internet, as dotted decimal; "127.0.0.1" when there is no such route or any
// step fails. Sends nothing and waits on no peer: a UDP socket is connected
// to a documentation address (192.0.2.1, port 80), which only makes the
// system choose the route and the local address, and is then closed.
std::string lan_address();

}  // namespace kavri::net
