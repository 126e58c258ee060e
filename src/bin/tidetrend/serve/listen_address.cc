/*
 * Parses a listening address, checks the form of host names and opens the listening socket.
 * parse_listen_address() strips the brackets from an IPv6 address, try_listen() resolves and binds
 * the bare host, and listen_url() puts the brackets back for messages. Problems come back as
 * values with a text to show; nothing is thrown or logged here.
 */
#include "serve/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

namespace tidemark::trend::serve {

ParsedListenAddress parse_listen_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (text.starts_with('[')) {
    // For "[::1]:8640" the mark is found at 4, so the host is the 3 characters from 1, "::1", and
    // the port starts at 6.
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) {
      return {std::nullopt, "an IPv6 address is written in brackets and followed by :PORT, as [::1]:8640"};
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // The last colon splits. An IPv6 address without brackets gets this far too, but its host part
    // then fails the IPv4 test below.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return {std::nullopt, "expected ADDRESS:PORT, as 127.0.0.1:8640"};
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }

  ListenAddress address{std::string(host), 0};
  unsigned char bytes[16];
  // Only the verdict of inet_pton() counts; `bytes` is just room for the larger address kind. No
  // name but localhost passes, so parsing never asks a name server.
  const bool literal = v6 ? ::inet_pton(AF_INET6, address.host.c_str(), bytes) == 1
                          : (address.host == "localhost" || ::inet_pton(AF_INET, address.host.c_str(), bytes) == 1);
  if (!literal) {
    return {std::nullopt, "the address must be an IPv4 address, an IPv6 address in brackets or localhost"};
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars() stops at the first character that is no digit, so "80a" is caught by `end`. It
  // takes no sign or leading space for an unsigned value, and the limit of 5 characters also
  // refuses padding such as "000080".
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return {std::nullopt, "the port must be a number from 0 to 65535"};
  }
  address.port = static_cast<int>(value);
  return {std::move(address), {}};
}

std::optional<std::string> host_name_problem(std::string_view text) {
  unsigned char bytes[16];
  // "[]" is too short for this branch and fails below, where brackets are not among the allowed
  // characters.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    const std::string inner(text.substr(1, text.size() - 2));
    if (::inet_pton(AF_INET6, inner.c_str(), bytes) == 1) return std::nullopt;
    return "not an IPv6 address in brackets";
  }
  // An IPv4 address needs no test of its own, being digits and dots. A dot at the end is allowed,
  // one at the start or two in a row are not.
  const bool ok = !text.empty() && text.size() <= 253 && text.front() != '-' && text.front() != '.' &&
                  text.find("..") == std::string_view::npos &&
                  text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") ==
                      std::string_view::npos;
  if (ok) return std::nullopt;
  return "a name (letters, digits, '-' and '.'), an IPv4 address or an IPv6 address in brackets, without a port";
}

namespace {

int bound_port(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  // The kernel is asked because port 0 lets it choose one. The port is stored in network byte
  // order, hence ntohs().
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return -1;
  if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
}

}  // namespace

std::variant<Listening, ListenFailure> try_listen(const std::string& host, int port, int backlog) {
  const std::string where = listen_url(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return ListenFailure{"cannot listen on " + where + ": " + ::gai_strerror(rc), true};
  }
  // Frees the list on each way out, and only after the loop is done with it.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  int err = EADDRNOTAVAIL;
  // The first address that can be bound wins, so a name with several addresses is listened on at
  // one of them. `err` keeps the last failure for the message.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      err = errno;
      continue;
    }
    // SO_REUSEADDR lets a restarted server take its port while old
    // connections linger; it does not let two servers listen on one port.
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Keeps an IPv6 socket to IPv6: the wildcard address would otherwise take IPv4 connections too
    // where the system allows it.
    if (a->ai_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), backlog) != 0) {
      err = errno;
      continue;
    }
    const int chosen = bound_port(fd.get());
    return Listening{std::move(fd), chosen};
  }
  // The flag in the result is true when the address cannot be resolved or is not local, false for
  // a taken port and other errors.
  if (err == EADDRINUSE) {
    return ListenFailure{"cannot listen on " + where + ": the port is taken (is another server listening there?)",
                         false};
  }
  if (err == EADDRNOTAVAIL) {
    return ListenFailure{"cannot listen on " + where + ": the address is not this machine's", true};
  }
  return ListenFailure{"cannot listen on " + where + ": " + std::strerror(err), false};
}

std::string listen_url(const std::string& host, int port) {
  // Only an IPv6 address has a colon in it, so `host` has to come without brackets and without a
  // port.
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

}  // namespace tidemark::trend::serve
