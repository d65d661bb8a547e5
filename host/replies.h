// The host's own replies (static files, error pages) and its access log.
// Plain functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>

// The header lines every reply of the host's own carries: no framing by
// other sites, no sniffing of types, no referrer to other sites, and only
// the site's own scripts, styles, images and form targets.
extern const char kSecurityHeaders[];

// The head of a plug-in's reply (its status line up to and with the empty
// line) as the host passes it on: the security headers right after the
// status line, and the plug-in's own lines of those fields left out, so that
// each comes once and the site's one policy holds on every page. The rest
// of the head, and the body after it, stay the plug-in's bytes.
std::string with_security_headers(const std::string &head);

// "HTTP/1.1 STATUS REASON", Content-Type, Content-Length, Connection: close,
// the security headers and `extra` (whole lines, each ending in CR LF), then
// the empty line.
std::string header_block(int status, const char *type, size_t length,
                         const std::string &extra = "");

// The small HTML page of an error status.
std::string error_body(int status);

// The whole reply of an error status; only the header block for a HEAD.
std::string error_reply(int status, bool head, const std::string &extra = "");

// One access-log line on standard output, in the manner of the common log
// format. `request` loses anything unprintable.
void access_log(const std::string &remote, const std::string &request,
                const std::string &status, const std::string &bytes);
