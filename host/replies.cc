#include "host/replies.h"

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
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

}  // namespace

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
  return header_block(status, "text/html; charset=utf-8", body.size(), extra) +
         (head ? "" : body);
}

void access_log(const std::string &remote, const std::string &request,
                const std::string &status, const std::string &bytes) {
  std::string line = request;
  for (char &c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == 0x7f) c = '?';
  }
  char when[64];
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local);
  std::string text = remote + " - - [" + when + "] \"" + (line.empty() ? "-" : line) + "\" " +
                     status + " " + bytes + "\n";
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}
