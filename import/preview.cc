// import_preview: the first step of loading members from a CSV file: reads
// the upload, keeps the file aside for the Load, and shows what loading it
// would do, writing nothing: how many rows are new members, how many are on
// record and differ (with the differences), how many are the same, and
// each row that cannot be taken, by line and why. Its form posts the
// keeper's choice for the members on record to /import/load. The file is
// read where the host put it, row by row; the page keeps the counts and
// what it lists (the first 50 differences, 200 problems, 100 new members).
//
//   POST /import/preview   (multipart/form-data, the file in the field "file")

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/desk_page.h"
#include "kit/import.h"
#include "kit/record_block.h"
#include "kit/store.h"

namespace {

// What the page lists, at most.
constexpr size_t kDifferencesShown = 50, kProblemsShown = 200, kAddedShown = 100;

// The file copied aside as it is read, in the site root's imports folder,
// under its token once whole (for the Load); removed when not kept.
class kept_copy {
 public:
  ~kept_copy() {
    if (file_ != nullptr) std::fclose(file_);
    if (!made_.empty()) std::remove(made_.c_str());
  }
  bool open() {
    mkdir("project/imports", 0700);
    std::string name = "project/imports/.upload-XXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0) return false;
    made_ = name;
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) close(fd);
    return file_ != nullptr;
  }
  bool write(std::string_view bytes) {
    return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
  }
  // Complete: kept under `token`; false when it cannot be.
  bool keep(const std::string &token) {
    bool written = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
    written = std::fclose(file_) == 0 && written;
    file_ = nullptr;
    std::string path = "project/imports/" + token + ".csv";
    if (!written || std::rename(made_.c_str(), path.c_str()) != 0) return false;
    made_.clear();
    return true;
  }

 private:
  std::FILE *file_ = nullptr;
  std::string made_;
};

// The counts, and what the page lists.
struct preview_plan {
  long added = 0, changed = 0, same = 0, problems = 0;
  std::vector<import_row> changed_rows;  // the first kDifferencesShown
  std::vector<member_record> stored;     // each one's record on file
  std::vector<import_problem> problem_rows;  // the first kProblemsShown
  std::vector<member_record> added_rows;     // the first kAddedShown
};

void append_count(std::string *page, long n, const char *one, const char *many) {
  *page += "<li><strong>" + std::to_string(n) + "</strong> " + (n == 1 ? one : many) + "</li>\n";
}

void append_more(std::string *page, long more) {
  if (more > 0) *page += "<p>" + std::to_string(more) + " more not listed.</p>\n";
}

void append_differences(std::string *page, const preview_plan &plan) {
  for (size_t k = 0; k < plan.changed_rows.size(); ++k) {
    const member_record &now = plan.stored[k], &file = plan.changed_rows[k].record;
    long line = plan.changed_rows[k].line;
    *page += "<div class=\"scroll\" role=\"region\" aria-label=\"Line " +
             std::to_string(line) + "\" tabindex=\"0\">\n<table "
             "class=\"members\">\n<caption>Line " + std::to_string(line) + ": ";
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
  append_more(page, plan.changed - static_cast<long>(plan.changed_rows.size()));
}

void append_problems(std::string *page, const preview_plan &plan) {
  std::vector<import_problem> problems = plan.problem_rows;
  std::stable_sort(problems.begin(), problems.end(),
                   [](const import_problem &a, const import_problem &b) { return a.line < b.line; });
  *page += "<div class=\"scroll\" role=\"region\" aria-label=\"Rows not taken\" tabindex=\"0\">"
           "\n<table class=\"members\">\n<caption>Rows that cannot be taken</caption>\n<thead>"
           "<tr><th scope=\"col\">Line</th><th scope=\"col\">Why</th></tr></thead>\n<tbody>\n";
  for (const import_problem &problem : problems) {
    *page += "<tr><td data-label=\"Line\">" + std::to_string(problem.line) +
             "</td><td data-label=\"Why\">";
    append_escaped(page, problem.reason);
    *page += "</td></tr>\n";
  }
  *page += "</tbody>\n</table>\n</div>\n";
  append_more(page, plan.problems - static_cast<long>(problems.size()));
}

std::string refused_page(const std::string &why) {
  std::string body = "<p class=\"refused\" role=\"alert\">";
  append_escaped(&body, why);
  body += " Nothing was loaded.</p>\n<p><a href=\"/import.html\">Choose a file</a></p>\n";
  return desk_page("The file cannot be loaded", body);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int preview(char *request, int sock) {
  // 1. The file, where the host put it, and its first line.
  std::string_view content;
  if (request == nullptr || !upload_part(request, "file", &content)) {
    return send_desk_page(sock, refused_page("No file came with the form."), "400 Bad Request");
  }
  import_reader reader(content);
  import_problem unreadable;
  if (!reader.start(&unreadable)) {
    return send_desk_page(sock, refused_page("Line 1: " + unreadable.reason + "."),
                          "422 Unprocessable Entity");
  }

  // 2. What loading it would do against the table as it is now, a lot of
  // rows at a time, the file copied aside (for the Load) as it is read.
  kept_copy copy;
  if (!copy.open()) return send_desk_page(sock, desk_failure_page(), "503 Service Unavailable");
  preview_plan plan;
  import_sink sink;
  sink.added = [&](const import_row &row) {
    if (plan.added_rows.size() < kAddedShown) plan.added_rows.push_back(row.record);
    ++plan.added;
  };
  sink.changed = [&](const import_row &row, const member_record &stored) {
    if (plan.changed_rows.size() < kDifferencesShown) {
      plan.changed_rows.push_back(row);
      plan.stored.push_back(stored);
    }
    ++plan.changed;
  };
  sink.same = [&](const import_row &) { ++plan.same; };
  sink.problem = [&](const import_problem &problem) {
    if (plan.problem_rows.size() < kProblemsShown) plan.problem_rows.push_back(problem);
    ++plan.problems;
  };
  size_t copied = 0;
  bool written = true;
  auto copy_read = [&] {
    written = written && copy.write(content.substr(copied, reader.read_so_far() - copied));
    copied = reader.read_so_far();
    return written;
  };
  store_conn conn = store_open_long();
  bool classified = classify_import(conn, reader, sink, copy_read);
  if (!classified && store_failed(conn)) return send_store_failure(sock, conn, "import_preview");
  store_close(conn);
  std::string token = reader.hash().token();
  if (!written || !copy_read() || !copy.keep(token)) {
    return send_desk_page(sock, desk_failure_page(), "503 Service Unavailable");
  }

  // 3. The page and the Load form.
  std::string body = "<p>Nothing is loaded yet. The file holds:</p>\n<ul>\n";
  append_count(&body, plan.added, "new member", "new members");
  append_count(&body, plan.changed, "member on record whose values differ",
               "members on record whose values differ");
  append_count(&body, plan.same, "member on record as it is", "members on record as they are");
  append_count(&body, plan.problems, "row that cannot be taken", "rows that cannot be taken");
  body += "</ul>\n";
  if (plan.added > 0 || plan.changed > 0) {
    body += "<form method=\"post\" action=\"/import/load\" class=\"load\">\n"
            "<input type=\"hidden\" name=\"file\" value=\"" + token + "\">\n";
    if (plan.changed > 0) {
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
  if (plan.changed > 0) {
    body += "<h2>Members on record whose values differ</h2>\n";
    append_differences(&body, plan);
  }
  if (plan.problems > 0) {
    body += "<h2>Rows that cannot be taken</h2>\n";
    append_problems(&body, plan);
  }
  if (plan.added > 0) {
    body += "<h2>New members</h2>\n";
    append_records(&body, plan.added_rows, "New members");
    append_more(&body, plan.added - static_cast<long>(plan.added_rows.size()));
  }
  return send_desk_page(sock, desk_page("Preview of the file", body));
}
