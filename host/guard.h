// The check that keeps other web sites from writing through a visitor's
// browser (cross-site request forgery). A plain function of the request's
// header values; safe from any thread.
#pragma once

#include <string>
#include <vector>

struct request_origin {
  std::string origin;           // Origin, empty when absent
  std::string fetch_site;       // Sec-Fetch-Site, empty when absent
  std::string host;             // Host
  std::string forwarded_host;   // X-Forwarded-Host
  std::string forwarded_proto;  // X-Forwarded-Proto
  bool from_proxy = false;      // the connection is the trusted proxy's
};

// True when the browser says the request comes from another site: its
// Sec-Fetch-Site is "cross-site", or its Origin differs from the request's
// own site, which is "http://" and Host, or behind the trusted proxy what
// it forwarded (X-Forwarded-Proto and X-Forwarded-Host, each where given).
// Scheme and host compare without letter case, a scheme's default port
// ("http://a" and "http://a:80") alike. An Origin of "null", one that
// cannot be read and one with no Host to compare it with are another site.
// No Origin (scripts, older clients) is not.
bool cross_site(const request_origin &request);

// The names a request may give its host by (Host, or behind the trusted
// proxy X-Forwarded-Host), against DNS rebinding: a page of another site
// whose name the browser re-resolves to this host still names that site.
struct own_names {
  std::vector<std::string> names;  // --server-name, lower case
  std::string listen;              // the address listened on, or "unix:PATH"
  int port = 0;                    // the TCP port listened on
};

// True when `authority` (a Host value: name[:port]) names this host: one of
// `own.names` (any port: the proxy's port is the site's), "localhost", a
// loopback address, or the address listened on (any address, once listening
// on all of them: an address cannot be re-resolved); directly, with no port
// or the one listened on; from the trusted proxy or a Unix socket, any.
// Letter case and a final dot do not matter.
bool names_this_host(const std::string &authority, const own_names &own, bool from_proxy);
