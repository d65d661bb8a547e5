// Static files of the document root.
#pragma once

#include <string>

// Decodes the percent escapes of a URL path. False on a malformed escape or
// an encoded NUL.
bool decode_path(const std::string &raw, std::string *decoded);

// Maps a decoded URL path to a regular file inside `root_real` (the
// document root, already resolved with realpath): "/" and other folders give
// their index.html. Returns the file's real path, or empty when the path has
// a "." or ".." segment or a name that begins with ".", is missing, or
// resolves (through a symlink, say) outside the root. `*traversal` tells a
// refused escape from a plain miss.
std::string resolve_file(const std::string &root_real, const std::string &path,
                         bool *traversal);

// The Content-Type for a file name, by its extension (any letter case),
// for the kinds of files a site is made of: html, htm, css, js, txt, png,
// jpg, jpeg, gif, svg, webp, ico, woff, woff2. Null for any other name:
// such a file is not served.
const char *content_type(const std::string &path);
