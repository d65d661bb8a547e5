// import_load: the second step of loading members from a CSV file: the file
// that the preview kept, read and checked again against the table as it is
// now, written in one serializable transaction as one change set (one undo
// takes it back): the new members, and with onrecord=update the members on
// record whose values differ. A file that is no longer the previewed one,
// or a preview loaded already, writes nothing.
//
//   POST /import/load   (file=TOKEN&onrecord=leave|update)

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/desk_form.h"
#include "kit/desk_page.h"
#include "kit/import.h"
#include "kit/record_block.h"
#include "kit/store.h"

namespace {

std::string gone_page() {
  return desk_page("That preview is gone",
                   "<p>That file was loaded already, or its preview is no longer kept. "
                   "Nothing was loaded now.</p>\n<p><a href=\"/import.html\">Choose the file "
                   "again</a> to see what it would do now, or see the <a "
                   "href=\"/history/recent\">recent changes</a>.</p>\n");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int load(char *request, int sock) {
  // 1. Which previewed file, and what to do with the members on record.
  desk_form form = read_desk_form(request);
  std::string token = form.value("file");
  if (token.empty() || token.size() > 40 ||
      token.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return send_desk_page(sock,
                          desk_page("Which file?",
                                    "<p>A load comes from the preview of a file.</p>\n<p><a "
                                    "href=\"/import.html\">Choose a file</a></p>\n"),
                          "400 Bad Request");
  }
  bool update = form.value("onrecord") == "update";

  // 2. The file as previewed: the same content, or nothing.
  std::string path = "project/imports/" + token + ".csv";
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  if (!in.is_open() || import_token(content.str()) != token) {
    return send_desk_page(sock, gone_page(), "409 Conflict");
  }
  import_file file = read_import(content.str());

  // 3. Planned again against the table now, and written as one change set.
  store_conn conn = store_open();
  import_plan plan;
  long loaded = 0;
  if (!plan_import(conn, file, &plan) || load_import(conn, plan, update, &loaded) < 0) {
    return send_store_failure(sock, conn, "import_load");
  }
  store_close(conn);
  in.close();
  std::remove(path.c_str());

  std::string body = "<p class=\"done\" role=\"status\">";
  if (loaded == 0) {
    body += "Nothing was loaded: every member of the file is on record";
    body += update ? " as the file has it." : " (left as it is).";
  } else {
    body += std::to_string(loaded) + (loaded == 1 ? " record was" : " records were") +
            " written as one change: " + std::to_string(plan.added.size()) + " new, " +
            std::to_string(update ? plan.changed.size() : 0) + " updated. Its undo, in the "
            "recent changes, takes all of it back.";
  }
  body += "</p>\n<p><a href=\"/history/recent\">Recent changes</a> <a "
          "href=\"/browse/browse\">Back to the desk</a></p>\n";
  return send_desk_page(sock, desk_page("Loaded", body));
}
