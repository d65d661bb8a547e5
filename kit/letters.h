// Capitals for every letter, and the comparison of stored values letter
// case aside that the searches share.
//
// Names, addresses and cities are stored in capitals, and the searches
// compare a column in capitals with a value in capitals. Capitals are
// Unicode's full upper-case mapping in the root locale, by ICU: "é" becomes
// "É", "ß" "SS", the Turkish dotless "ı" "I"; letters without case (and
// everything else) stay. On ASCII text that is exactly "a" to "z" raised to
// "A" to "Z". Every function here may be called on any thread.
//
// On PostgreSQL a column is put in capitals by upper() under the ICU root
// collation "und-x-icu" (the server's ICU); on SQLite, which has no Unicode
// case of its own, by the function kCapitalsFunction that the extension
// sqlite-letters/ registers (the data source loads it: "LoadExt"). Both
// apply the same ICU mapping, so both back ends give the same rows.
#pragma once

#include <string>
#include <vector>

// The SQLite function that the extension registers: letters_upper(text)
// gives the text in capitals, NULL for NULL and for bytes that are not
// UTF-8. It is our own name: SQLite's upper() is never replaced, so that
// an index built with it reads the same with or without the extension.
inline constexpr char kCapitalsFunction[] = "letters_upper";

// Raises every letter of the UTF-8 text `*value` to its capital, in place
// (the text may grow: "ß" is "SS"). Returns true on success; false when
// `*value` is not well-formed UTF-8 (an overlong form, a surrogate, a code
// point above U+10FFFF, a cut sequence), and then `*value` is left exactly
// as it was: never half in capitals.
bool to_capitals(std::string *value);

// A condition for a WHERE clause, true for the rows whose `column` (a name
// from member_columns, never a visitor's text) in capitals equals
// `capitals`, a value already passed through to_capitals. Appends the
// values for the condition's "?" markers to `*values`, in order. The
// condition is written for the back end of the data source "BATCH" (read
// from its Driver once per process) and uses the back end's indexes where
// db/schema.sql and db/postgres-letters.sql make them.
std::string capitals_equal(const char *column, const std::string &capitals,
                           std::vector<std::string> *values);

// The batch search's condition: the rows whose byear equals `year` (as it
// is) and whose bmonth in capitals equals `month`, and, unless `time` is
// null, whose btime in capitals equals `*time`; month and time already in
// capitals. Appends the values for its markers to `*values`, as
// capitals_equal does.
std::string batch_equal(const std::string &year, const std::string &month, const std::string *time,
                        std::vector<std::string> *values);

// As capitals_equal, for the field search on any column: where `column`
// has no index of its own in capitals (all but the first and last names
// and the city, on SQLite), the rows are first narrowed by the index of
// three-character parts (capitals_candidates), when the value has a plain
// run of three characters; the rows are the same.
std::string capitals_equal_indexed(const char *column, const std::string &capitals,
                                   std::vector<std::string> *values);

// As capitals_equal, for `column` in capitals LIKE `pattern` with "\" as
// the escape character; `pattern` is in capitals already.
std::string capitals_like(const char *column, const std::string &pattern,
                          std::vector<std::string> *values);

// The parts of `capitals` (a value passed through to_capitals) that an
// index of a value's characters, letter case aside by its own tables, holds
// as they are: its longest runs of characters that are ASCII or that are no
// character's capital (not É, Ж, Σ; every character of Devanagari or Han),
// in order. A capital beyond ASCII is left out, as is each character that
// some other character gives among its capitals: how a foreign table folds
// those cannot be told here.
std::vector<std::string> plain_runs(const std::string &capitals);

// A condition for a WHERE clause over batch1 that holds for every row whose
// `column` (a name from member_columns; null for any column) in capitals
// holds `capitals` (already in capitals), at its start when `at_start`, and
// for some others: the rows that the back end's index of three-character
// parts gives, to be looked at in capitals by capitals_like or
// capitals_equal. "" when no index narrows the search (a value without a
// plain run of three characters, see plain_runs; or a back end whose
// condition itself is indexed). Appends the values for its markers to
// `*values`.
std::string capitals_candidates(const char *column, const std::string &capitals, bool at_start,
                                std::vector<std::string> *values);
