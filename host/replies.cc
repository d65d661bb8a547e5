/*
 * Builds the host's own replies as whole strings, rewrites the head of a plug-in's reply, and
 * writes the access log. An error reply is put together from its page and a header block; that
 * block and the rewritten plug-in head take their security lines from one constant, so both carry
 * the same policy. The only state kept between calls is the log's formatted time, held per thread,
 * so no lock is needed here.
 */
#include "host/replies.h"

#include <cctype>
#include <cstdio>
#include <ctime>

const char kSecurityHeaders[] =
    "X-Frame-Options: DENY\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: same-origin\r\n"
    "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'\r\n";

namespace {

const char *reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // A status not listed still gets a valid status line, such as "HTTP/1.1 500 Error".
    default: return "Error";
  }
}

// True when the header line `line` is of one of the fields in
// kSecurityHeaders.
bool security_field(const std::string &line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  std::string name = line.substr(0, colon);
  // tolower is undefined for negative values, which a plain char above 0x7f can be, hence the
  // cast.
  for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const char *field : {"x-frame-options", "x-content-type-options", "referrer-policy",
                            "content-security-policy"}) {
    if (name == field) return true;
  }
  return false;
}

}  // namespace

std::string with_security_headers(const std::string &head) {
  size_t first = head.find("\r\n");
  if (first == std::string::npos) return head;
  std::string out = head.substr(0, first + 2) + kSecurityHeaders;
  // Each pass takes one line with its CR LF. For "HTTP/1.0 200 OK\r\nA: b\r\n\r\n", first is 15
  // and the lines are [17, 23) and [23, 25). The closing empty line has no colon, so it is kept
  // and still ends the head.
  for (size_t at = first + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    end = end == std::string::npos ? head.size() : end + 2;
    std::string line = head.substr(at, end - at);
    if (!security_field(line)) out += line;
    at = end;
  }
  return out;
}

std::string header_block(int status, const char *type, size_t length, const std::string &extra) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
         "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n" + kSecurityHeaders + extra + "\r\n";
}

std::string error_body(int status) {
  return "<html><head><meta charset=\"utf-8\"><title>" + std::to_string(status) +
         "</title></head><body><h2>" + std::to_string(status) + " " + reason(status) +
         "</h2></body></html>\n";
}

std::string error_reply(int status, bool head, const std::string &extra) {
  std::string body = error_body(status);
  // Content-Length gives the page's size for a HEAD too, though no body follows.
  return header_block(status, "text/html; charset=utf-8", body.size(), extra) +
         (head ? "" : body);
}

void access_log(const std::string &remote, const std::string &request,
                const std::string &status, const std::string &bytes) {
  std::string line = request;
  for (char &c : line) {
    // A quote would end the quoted request field early, and a line break would start a second log
    // line.
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == 0x7f) c = '?';
  }
  // The time as the log shows it, made once a second on each thread.
  static thread_local time_t shown = -1;
  static thread_local char when[64];
  time_t now = time(nullptr);
  if (now != shown) {
    tm local;
    localtime_r(&now, &local);
    strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local);
    shown = now;
  }
  std::string text;
  text.reserve(remote.size() + line.size() + status.size() + bytes.size() + 48);
  text.append(remote).append(" - - [").append(when).append("] \"");
  text.append(line.empty() ? "-" : line).append("\" ").append(status).append(" ");
  text.append(bytes).append("\n");
  // One fwrite per line keeps lines from different threads whole, as stdio locks the stream for
  // each call.
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}
