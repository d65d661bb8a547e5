/*
 * Turns a URL's path into a file under the root and the media type to send it with. resolve_file
 * reads its path as it stands, so decode_path has to run first: an undecoded "%2e%2e" would pass
 * the segment check as an ordinary name. The text is checked before realpath and the result after
 * it, when symlinks have been followed.
 */
#include "host/files.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>

#include <cctype>

#include "reqclean/hex.h"

bool decode_path(const std::string &raw, std::string *decoded) {
  decoded->clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must be there: in "/a%4" the size is 4 and i is 2, so 4 >= 4 refuses it before
      // raw[4] is read.
      if (i + 2 >= raw.size()) return false;
      int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A NUL would end the C string given to realpath early, and the file looked up would not be
    // the path checked.
    if (c == '\0') return false;
    decoded->push_back(c);
  }
  return true;
}

std::string resolve_file(const std::string &root_real, const std::string &path,
                         bool *traversal) {
  *traversal = false;
  if (path.empty() || path[0] != '/') return "";
  // Any "." or ".." segment is refused outright, before the file system is
  // asked anything.
  size_t from = 1;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    std::string segment = path.substr(from, slash - from);
    if (segment == "." || segment == "..") {
      *traversal = true;
      return "";
    }
    // Hidden names (the archive's temporary files among them) are never
    // served.
    if (!segment.empty() && segment[0] == '.') return "";
    from = slash + 1;
  }
  std::string candidate = root_real + path;
  char real[PATH_MAX];
  if (realpath(candidate.c_str(), real) == nullptr) return "";
  std::string resolved = real;
  // The slash is part of the prefix: with the root "/srv/www", a test without it would let
  // "/srv/www2/a" through.
  if (resolved != root_real &&
      resolved.compare(0, root_real.size() + 1, root_real + "/") != 0) {
    *traversal = true;
    return "";
  }
  struct stat info;
  if (stat(resolved.c_str(), &info) != 0) return "";
  if (S_ISDIR(info.st_mode)) {
    // The index passes through every check again, so an index.html linked to a place outside the
    // root is refused too.
    return resolve_file(root_real,
                        resolved.substr(root_real.size()) + "/index.html",
                        traversal);
  }
  return S_ISREG(info.st_mode) ? resolved : "";
}

const char *content_type(const std::string &path) {
  // The kinds of files a site is made of; anything else (a database, an
  // ini file, an SQL dump, an editor's backup) is never served.
  struct {
    const char *ext, *type;
  } const types[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, as in "/v1.2/readme".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
  std::string ext = path.substr(dot + 1);
  for (char &c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const auto &t : types) {
    if (ext == t.ext) return t.type;
  }
  return nullptr;
}
