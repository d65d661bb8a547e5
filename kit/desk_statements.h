// The desk's statements: conditions that hold a member to what a page
// showed, the desk's order, and reading a member's rows. Texts and values
// are built per call; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "kit/member.h"
#include "kit/store.h"

// True when `rows` are one member's: at least one, all with the same three
// names.
bool one_member(const std::vector<member_record> &rows);

// " fname=? AND mname=? AND lname=?" for `m`'s names, appending them to
// `*values`. An empty name also matches NULL.
std::string names_condition(const member_record &m, std::vector<std::string> *values);

// " WHERE" and a condition that holds when the rows with the three names
// of `shown` are just the rows of `shown`, counted: as many rows as were
// shown, and of each record as many as were shown of it (every value
// compared, NULL as empty). Its values are appended to `*values`. `shown`
// is not empty and its rows carry one set of names.
std::string shown_condition(const std::vector<member_record> &shown,
                            std::vector<std::string> *values);

// Every row with `m`'s three names, in the searches' order, into `*rows`,
// every value whole.
// False when the store failed (see store_failed).
bool fetch_named(store_conn &conn, const member_record &m, std::vector<member_record> *rows);

// True when the two records hold the same fourteen values.
bool same_record(const member_record &a, const member_record &b);

// True when `rows` are copies of one record: at least one, all the same.
bool one_record(const std::vector<member_record> &rows);

// True when `a` and `b` hold the same records, in any order.
bool same_rows(std::vector<member_record> a, std::vector<member_record> b);

// The next free member code's number, as one row of one column "n":
// one more than the highest number of the codes that are "M" and digits
// (2 to 16 characters), 1 when there is none.
extern const char next_code_query[];

// The number of a code that is "M" and digits, as next_code_query reads
// it; false for any other code.
bool member_code_number(const std::string &code, long long *number);

// The code of number `n`: "M" and the number, at least four digits ("M0241").
std::string member_code(long long n);

// On PostgreSQL, how many members there are, all of them: the sum that
// batch1_count keeps (db/postgres-schema.sql), exact as COUNT(*) is but
// without reading the table; its rows are folded into one when there are
// more than kCountRowsKept. -1 when the store failed (see store_failed).
long every_member_count(store_conn &conn);
inline constexpr long kCountRowsKept = 64;

// " ORDER BY" every column, the names first, NULL first: the same order on
// every data source, so that pages of a listing never overlap.
extern const std::string desk_order;
