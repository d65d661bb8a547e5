// The SQLite extension "letters": registers letters_upper(text), the text in
// capitals by kit/letters.h's to_capitals (ICU's full upper-case mapping in
// the root locale), so that SQLite compares letter case aside as
// PostgreSQL's upper() under "und-x-icu" does. The data source loads it with
// the SQLite ODBC driver's "LoadExt" setting; the sqlite3 shell with .load.
//
// The function is deterministic and harmless to call from anywhere
// (SQLITE_INNOCUOUS). NULL gives NULL; a number is read as its text; bytes
// that are not UTF-8 give NULL, which equals nothing.

#include <sqlite3ext.h>

#include <mutex>
#include <string>

#include "kit/letters.h"

SQLITE_EXTENSION_INIT1

namespace {

void letters_upper(sqlite3_context *context, int, sqlite3_value **arguments) {
  if (sqlite3_value_type(arguments[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  const unsigned char *text = sqlite3_value_text(arguments[0]);
  if (text == nullptr) return sqlite3_result_error_nomem(context);
  std::string value(reinterpret_cast<const char *>(text),
                    static_cast<size_t>(sqlite3_value_bytes(arguments[0])));
  if (!to_capitals(&value)) return sqlite3_result_null(context);
  sqlite3_result_text64(context, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

// The entry that SQLite derives from the file name letters.so.
extern "C" __attribute__((visibility("default"))) int sqlite3_letters_init(
    sqlite3 *db, char **, const sqlite3_api_routines *api) {
  // Each connection loads it; the process's one SQLite hands every load the
  // same routines. Set once, so that a connection being opened never writes
  // what another thread's function calls read.
  static std::once_flag once;
  std::call_once(once, [api] { SQLITE_EXTENSION_INIT2(api); });
  return sqlite3_create_function(db, kCapitalsFunction, 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 letters_upper, nullptr, nullptr);
}
