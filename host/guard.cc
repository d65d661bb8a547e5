/*
 * Judges a request by the host names and the origin in its headers. cross_site brings the
 * browser's origin and the request's own site into one spelling through site() and compares the
 * strings. names_this_host tries the configured names first, then localhost and addresses, and
 * compares the port only for the latter. An Origin or authority that cannot be parsed counts
 * against the request.
 */
#include "host/guard.h"

#include <cctype>

#include <boost/asio/ip/address.hpp>

namespace {

std::string lower(std::string text) {
  for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string &text) {
  // Text of blanks alone gives npos, and substr would throw on it.
  size_t from = text.find_first_not_of(" \t"), to = text.find_last_not_of(" \t");
  return from == std::string::npos ? "" : text.substr(from, to - from + 1);
}

// The first of a proxy's comma-separated values.
std::string first_value(const std::string &text) { return trim(text.substr(0, text.find(','))); }

// "scheme://host:port" in one spelling, the port only where it is not the
// scheme's default; empty when `authority` is no host[:port].
std::string site(const std::string &scheme, const std::string &authority) {
  std::string host = lower(authority), port;
  size_t colon = host.rfind(':');
  // A colon with a "]" after it lies inside an IPv6 literal: "[::1]" has no port, while
  // "[::1]:8080" splits at its last colon.
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.empty() || host.find_first_of("/?#@ \t") != std::string::npos) return "";
  for (char c : port) {
    if (!isdigit(static_cast<unsigned char>(c))) return "";
  }
  while (port.size() > 1 && port[0] == '0') port.erase(0, 1);
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

}  // namespace

bool cross_site(const request_origin &request) {
  if (lower(trim(request.fetch_site)) == "cross-site") return true;
  std::string origin = trim(request.origin);
  if (origin.empty()) return false;
  size_t mark = origin.find("://");
  if (mark == std::string::npos) return true;  // "null" among them
  std::string theirs = site(lower(origin.substr(0, mark)), origin.substr(mark + 3));

  std::string scheme = "http", host = trim(request.host);
  if (request.from_proxy) {
    if (!first_value(request.forwarded_proto).empty()) {
      scheme = lower(first_value(request.forwarded_proto));
    }
    if (!first_value(request.forwarded_host).empty()) host = first_value(request.forwarded_host);
  }
  std::string ours = site(scheme, host);
  // Two unreadable sides are both empty and would compare equal, so emptiness is tested first.
  return theirs.empty() || ours.empty() || theirs != ours;
}

bool names_this_host(const std::string &authority, const own_names &own, bool from_proxy) {
  std::string host = lower(trim(authority)), port;
  if (host.empty()) return false;
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  for (char c : port) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return false;
  // Names are compared as stored, so an entry with capitals or a final dot would not match the
  // normalised host.
  for (const std::string &name : own.names) {
    if (host == name) return true;
  }
  boost::system::error_code bad;
  auto address = boost::asio::ip::make_address(host, bad);
  bool ours = host == "localhost" || (!bad && address.is_loopback());
  // A host name that is no address leaves `bad` set and skips this step. Addresses are compared as
  // parsed values, so two spellings of one IPv6 address match.
  if (!ours && !bad && own.listen.compare(0, 5, "unix:") != 0) {
    auto listened = boost::asio::ip::make_address(own.listen, bad);
    ours = !bad && (listened.is_unspecified() || listened == address);
  }
  if (!ours) return false;
  bool any_port = from_proxy || own.listen.compare(0, 5, "unix:") == 0;
  while (port.size() > 1 && port[0] == '0') port.erase(0, 1);
  return any_port || port.empty() || port == std::to_string(own.port);
}
