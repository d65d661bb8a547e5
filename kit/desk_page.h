// The desk's pages: the frame every page shares, links, the table of
// members, the edit form, and sending a page. Pages are built whole in one
// call's memory; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "kit/desk_form.h"
#include "kit/member.h"
#include "kit/store.h"

// `value` with every byte but letters, digits and "-._~" as %XX.
std::string url_encode(const std::string &value);

// The label a person reads for column `n` (0 to 13): "First name".
const char *column_label(int n);

// The first, middle and last name with single spaces, unescaped.
std::string member_names(const member_record &m);

// The link to the edit page of the member with `m`'s three names.
std::string edit_link(const member_record &m);

// "<!DOCTYPE html>...<body><h1>heading</h1>": the opening of every desk
// page; `heading` is escaped, and is the title too.
std::string desk_page_open(const std::string &heading);

// The links to the site's pages and the page's end.
std::string desk_page_close();

// A whole desk page: the opening, then `body` as it is, then the close.
std::string desk_page(const std::string &heading, const std::string &body);

// The page for a store that failed; sent with 503.
std::string desk_failure_page();

// Writes an HTTP/1.0 reply with `status` ("200 OK", "400 Bad Request"...),
// an HTML content type, no caching, no framing by other sites and the
// length, then the page, and closes `sock`.
// Returns 0, or -1 when the close failed.
int send_desk_page(int sock, const std::string &page, const char *status = "200 OK");

// Logs the store's failure under `plugin`'s name, hands the connection back
// and sends the store-failure page with 503. Returns as send_desk_page.
int send_store_failure(int sock, store_conn &conn, const char *plugin);

// Writes all of `data` to `sock`; false when the peer is gone.
bool send_all(int sock, const std::string &data);

// Appends a table of `rows` (every value escaped) with a caption; with
// `edit_links`, each row ends with a link "Edit" to its member's edit page.
void append_member_table(std::string *page, const std::vector<member_record> &rows,
                         const std::string &caption, bool edit_links);

// Appends hidden fields "was<k>_<column>" for each of `rows` (k from 1):
// what the page showed, carried to the next step.
void append_shown_fields(std::string *page, const std::vector<member_record> &rows);

// Appends the labelled text input of column `n` (0 to 13, table order),
// named by its column and holding `value`, as the edit form has it.
void append_member_input(std::string *page, int n, const std::string &value);

// Appends the edit form: the fourteen values of `values` as labelled
// inputs named by their columns, the hidden fields of `shown`, and the
// buttons "Save" (to /save/save) and "Delete" (to /delete/erase).
void append_edit_form(std::string *page, const member_record &values,
                      const std::vector<member_record> &shown);

// Appends what the edit page shows of `rows`, the records with one set of
// three names (not empty): with several, how many and a table of them;
// then the edit form filled with the first, carrying all of them.
void append_edit_section(std::string *page, const std::vector<member_record> &rows);

// Appends a table of `rows` as a region that scrolls sideways on its own,
// with `caption` (also its name for screen readers): at most kMostShown
// rows, then how many more there are.
void append_records(std::string *page, const std::vector<member_record> &rows,
                    const std::string &caption);

// Appends "No member is called <names of m> now" and a link to find the
// member: the page of a save or a delete whose member is gone.
void append_no_such_member(std::string *page, const member_record &m);

// The page for a save or a delete that did not come from an edit page
// (see read_shown_request); sent with 400.
std::string unshown_form_page();

// Appends, field by field in the form's order, what the keeper typed
// (`typed`), what the form had shown (`shown`), what is stored now (`now`)
// and what `merge` offers, for each field where the three are not the
// same; a field that both changed is marked in words.
void append_merge_table(std::string *page, const member_record &shown,
                        const member_record &typed, const member_record &now,
                        const member_merge &merge);

// Appends the edit form offered after a change meanwhile: `merge.offered`
// in the inputs; for a field that both changed, a required choice between
// the typed value and the stored one; the hidden fields of `now`, the rows
// stored now, so that its save is checked against them.
void append_merge_form(std::string *page, const member_merge &merge, const member_record &typed,
                       const std::vector<member_record> &now);
