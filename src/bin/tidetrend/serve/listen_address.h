#pragma once
// The address `tidetrend --serve` listens on, as `--listen` takes it:
// "HOST:PORT" where HOST is an IPv4 literal ("127.0.0.1", "0.0.0.0"), an
// IPv6 literal in brackets ("[::1]", "[::]") or "localhost", and PORT a
// decimal number 0..65535 (0: a free port, chosen when the server binds).
// No name is looked up: anything else is refused with the reason.
//
// try_listen opens the listening socket itself: without SO_REUSEPORT, so a
// port that another server listens on is refused rather than shared, and
// with the reason the system gives (the address is not this machine's, the
// port is taken).

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fileio/unique_fd.h"

namespace tidemark::trend::serve {

struct ListenAddress {
  std::string host;  // as the socket layer takes it: no brackets
  int port = 0;
};

/// The address in `text`, or why it is none.
struct ParsedListenAddress {
  std::optional<ListenAddress> address;
  std::string error;  // set when address is empty
};
ParsedListenAddress parse_listen_address(std::string_view text);

/// Why `text` is not a name a request's Host may give (a DNS name of
/// letters, digits, '-' and '.', an IPv4 address or an IPv6 address in
/// brackets, without a port); nothing when it is one.
std::optional<std::string> host_name_problem(std::string_view text);

/// A listening TCP socket (non-blocking, close-on-exec) and its port.
struct Listening {
  UniqueFd fd;
  int port = 0;
};

/// Why no socket could listen: the message names the address; `not_ours`
/// when the address is none of this machine's (a usage error, not a fault).
struct ListenFailure {
  std::string message;
  bool not_ours = false;
};

/// Listens on `host` (as ListenAddress holds it) and `port` (0: a free one)
/// with room for `backlog` connections not yet accepted.
std::variant<Listening, ListenFailure> try_listen(const std::string& host, int port, int backlog);

/// "http://HOST:PORT/", with an IPv6 host in brackets.
std::string listen_url(const std::string& host, int port);

}  // namespace tidemark::trend::serve
