#include "serve/listen_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace tidemark::trend::serve {

std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string& why) {
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) {
      why = "an IPv6 address is written in brackets and followed by :PORT, as [::1]:8640";
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      why = "expected ADDRESS:PORT, as 127.0.0.1:8640";
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }

  ListenAddress address{std::string(host), 0};
  unsigned char bytes[16];
  const bool literal = v6 ? ::inet_pton(AF_INET6, address.host.c_str(), bytes) == 1
                          : (address.host == "localhost" || ::inet_pton(AF_INET, address.host.c_str(), bytes) == 1);
  if (!literal) {
    why = "the address must be an IPv4 address, an IPv6 address in brackets or localhost";
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() ||
      value > 65535) {
    why = "the port must be a number from 0 to 65535";
    return std::nullopt;
  }
  address.port = static_cast<int>(value);
  return address;
}

std::string listen_url(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

}  // namespace tidemark::trend::serve
