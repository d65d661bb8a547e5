// The frame that every plug-in entry shares: the request text, the reading
// of form values by position, the HTTP reply and the archive file.
//
// An entry is `extern "C" int name(char *request, int sock)`. The request
// text is the host's writable, NUL-terminated form text; the socket is the
// connected stream socket, which the entry owns from the call on and closes
// (through send_page) before it returns. Of a call, nothing outlives it but
// what the store keeps for the thread (its connection and prepared
// statements) and the archive's spare file.
#pragma once

#include <string>

// Reads the value of the next pair of the prepared text, starting at byte
// index `start` (which must lie within the text). Passes over bytes up to the
// next "=" (a pair without one is skipped), then copies the value into
// `*value` up to the next "&" or the end of the text, turning "%26" into "&"
// and "%25" into "%". Returns the index of the byte that ended the value: the
// "&" (not consumed) or the terminator. With no "=" left, `*value` is empty
// and the terminator's index is returned.
int read_field(int start, const char *text, std::string *value);

// As read_field, but the value runs to the end of the text, "&" and "="
// included. For the last field of a search form.
void read_last_field(int start, const char *text, std::string *value);

// Raises the bytes "a" to "z" to "A" to "Z" in place; every other byte stays.
void to_upper_ascii(std::string *value);

// True when `value` is well-formed UTF-8 (no overlong form, no surrogate,
// nothing above U+10FFFF). A value that is not is never sent to the store:
// a data source would refuse it or store bytes that no page can show.
bool readable_text(const std::string &value);

// How the reply's status line reads.
enum class reply_status {
  ok,           // "HTTP/1.0 200 OK": every answer the handler could give
  unavailable,  // "HTTP/1.0 503 Service Unavailable": the store failed
};

// Writes the header block (status line, content type, Content-length) and
// the page, in one system call where the socket takes them (the bytes are
// those of two sends), the rest retried until whole or failed, then closes
// `sock` in every case. A client gone away raises no SIGPIPE.
// Returns the result of the close: 0, or -1 when it failed.
int send_page(int sock, const std::string &page,
              reply_status status = reply_status::ok);

// Replaces the file at `path` whole with the page, each line feed stored as
// CR LF, followed by "  \r\n". The content is written to a temporary file in
// the same folder, which then takes the old one's place, so a reader or an
// overlapping call never sees part of a page. Returns 0 when the new file is
// in place, -1 otherwise (a missing folder included; nothing is left behind),
// with errno telling why.
int archive_page(const std::string &path, const std::string &page);

// Copies the host's request text (null counts as empty) and prepares the
// copy with strip. The host's buffer is left unchanged.
std::string prepared_copy(const char *request);
