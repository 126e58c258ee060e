#pragma once
// The address `tidetrend --serve` listens on, as `--listen` takes it:
// "HOST:PORT" where HOST is an IPv4 literal ("127.0.0.1", "0.0.0.0"), an
// IPv6 literal in brackets ("[::1]", "[::]") or "localhost", and PORT a
// decimal number 0..65535 (0: a free port, chosen when the server binds).
// No name is looked up: anything else is refused with the reason.

#include <optional>
#include <string>
#include <string_view>

namespace tidemark::trend::serve {

struct ListenAddress {
  std::string host;  // as the socket layer takes it: no brackets
  int port = 0;
};

/// The address in `text`, or nothing with the reason in `why`.
std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string& why);

/// "http://HOST:PORT/", with an IPv6 host in brackets.
std::string listen_url(const std::string& host, int port);

}  // namespace tidemark::trend::serve
