// import_preview: the first step of loading members from a CSV file: reads
// the upload, keeps the file aside for the Load, and shows what loading it
// would do, writing nothing: how many rows are new members, how many are on
// record and differ (with the differences), how many are the same, and
// each row that cannot be taken, by line and why. Its form posts the
// keeper's choice for the members on record to /import/load.
//
//   POST /import/preview   (multipart/form-data, the file in the field "file")

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kit/desk_page.h"
#include "kit/import.h"
#include "kit/record_block.h"
#include "kit/store.h"

namespace {

// Keeps the file under its token in the site root's imports folder; false
// when it cannot be written.
bool keep_file(const std::string &content, const std::string &token) {
  mkdir("project/imports", 0700);
  std::string path = "project/imports/" + token + ".csv";
  std::string made = path + ".new";
  {
    std::ofstream out(made, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) return false;
  }
  return std::rename(made.c_str(), path.c_str()) == 0;
}

void append_count(std::string *page, long n, const char *one, const char *many) {
  *page += "<li><strong>" + std::to_string(n) + "</strong> " + (n == 1 ? one : many) + "</li>\n";
}

void append_differences(std::string *page, const import_plan &plan) {
  size_t shown = std::min(plan.changed.size(), static_cast<size_t>(50));
  for (size_t k = 0; k < shown; ++k) {
    const member_record &now = plan.stored[k], &file = plan.changed[k].record;
    *page += "<div class=\"scroll\" role=\"region\" aria-label=\"Line " +
             std::to_string(plan.changed[k].line) + "\" tabindex=\"0\">\n<table "
             "class=\"members\">\n<caption>Line " + std::to_string(plan.changed[k].line) + ": ";
    append_escaped(page, member_names(file));
    *page += "</caption>\n<thead><tr><th scope=\"col\">Field</th><th scope=\"col\">On record"
             "</th><th scope=\"col\">In the file</th></tr></thead>\n<tbody>\n";
    for (int n = 0; n < kMemberColumns; ++n) {
      if (record_value(now, n) == record_value(file, n)) continue;
      *page += "<tr><td data-label=\"Field\">";
      *page += column_label(n);
      *page += "</td><td data-label=\"On record\">";
      append_escaped(page, record_value(now, n));
      *page += "</td><td data-label=\"In the file\">";
      append_escaped(page, record_value(file, n));
      *page += "</td></tr>\n";
    }
    *page += "</tbody>\n</table>\n</div>\n";
  }
  if (shown < plan.changed.size()) {
    *page += "<p>" + std::to_string(plan.changed.size() - shown) + " more not listed.</p>\n";
  }
}

void append_problems(std::string *page, const std::vector<import_problem> &problems) {
  *page += "<div class=\"scroll\" role=\"region\" aria-label=\"Rows not taken\" tabindex=\"0\">"
           "\n<table class=\"members\">\n<caption>Rows that cannot be taken</caption>\n<thead>"
           "<tr><th scope=\"col\">Line</th><th scope=\"col\">Why</th></tr></thead>\n<tbody>\n";
  size_t shown = std::min(problems.size(), static_cast<size_t>(200));
  for (size_t k = 0; k < shown; ++k) {
    *page += "<tr><td data-label=\"Line\">" + std::to_string(problems[k].line) +
             "</td><td data-label=\"Why\">";
    append_escaped(page, problems[k].reason);
    *page += "</td></tr>\n";
  }
  *page += "</tbody>\n</table>\n</div>\n";
  if (shown < problems.size()) {
    *page += "<p>" + std::to_string(problems.size() - shown) + " more not listed.</p>\n";
  }
}

std::string refused_page(const std::string &why) {
  std::string body = "<p class=\"refused\" role=\"alert\">";
  append_escaped(&body, why);
  body += " Nothing was loaded.</p>\n<p><a href=\"/import.html\">Choose a file</a></p>\n";
  return desk_page("The file cannot be loaded", body);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int preview(char *request, int sock) {
  // 1. The file.
  std::string content;
  if (request == nullptr || !upload_part(request, "file", &content)) {
    return send_desk_page(sock, refused_page("No file came with the form."), "400 Bad Request");
  }
  import_file file = read_import(content);
  if (!file.readable) {
    return send_desk_page(sock,
                          refused_page("Line 1: " + file.problems.front().reason + "."),
                          "422 Unprocessable Entity");
  }

  // 2. What loading it would do, against the table as it is now.
  store_conn conn = store_open();
  import_plan plan;
  if (!plan_import(conn, file, &plan)) return send_store_failure(sock, conn, "import_preview");
  store_close(conn);
  std::string token = import_token(content);
  if (!keep_file(content, token)) {
    return send_desk_page(sock, desk_failure_page(), "503 Service Unavailable");
  }

  // 3. The page and the Load form.
  std::string body = "<p>Nothing is loaded yet. The file holds:</p>\n<ul>\n";
  append_count(&body, static_cast<long>(plan.added.size()), "new member",
               "new members");
  append_count(&body, static_cast<long>(plan.changed.size()),
               "member on record whose values differ", "members on record whose values differ");
  append_count(&body, plan.same, "member on record as it is", "members on record as they are");
  append_count(&body, static_cast<long>(plan.problems.size()), "row that cannot be taken",
               "rows that cannot be taken");
  body += "</ul>\n";
  if (!plan.added.empty() || !plan.changed.empty()) {
    body += "<form method=\"post\" action=\"/import/load\" class=\"load\">\n"
            "<input type=\"hidden\" name=\"file\" value=\"" + token + "\">\n";
    if (!plan.changed.empty()) {
      body += "<fieldset><legend>Members already on record</legend>\n"
              "<input type=\"radio\" id=\"leave\" name=\"onrecord\" value=\"leave\" checked>"
              "<label for=\"leave\">Leave them as they are</label><br>\n"
              "<input type=\"radio\" id=\"update\" name=\"onrecord\" value=\"update\">"
              "<label for=\"update\">Update them with the file's values</label>\n"
              "</fieldset>\n";
    }
    body += "<button type=\"submit\">Load</button>\n</form>\n"
            "<p>Load writes all of it as one change, which one undo takes back.</p>\n";
  }
  if (!plan.changed.empty()) {
    body += "<h2>Members on record whose values differ</h2>\n";
    append_differences(&body, plan);
  }
  if (!plan.problems.empty()) {
    body += "<h2>Rows that cannot be taken</h2>\n";
    append_problems(&body, plan.problems);
  }
  if (!plan.added.empty()) {
    std::vector<member_record> added;
    for (const import_row &row : plan.added) added.push_back(row.record);
    body += "<h2>New members</h2>\n";
    append_records(&body, added, "New members");
  }
  return send_desk_page(sock, desk_page("Preview of the file", body));
}
