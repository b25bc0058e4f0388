// The descriptor of a served connection, found by its addresses: the HTTP back end does not
// hand it out.
#pragma once

#include <string_view>

namespace kestrune::http {

// The process's connected TCP socket whose own port is `local_port` and whose peer is
// `remote_address` (numeric, IPv4 or IPv6) on `remote_port`; -1 when there is none.
int FindConnectionSocket(int local_port, std::string_view remote_address, int remote_port);

}  // namespace kestrune::http
