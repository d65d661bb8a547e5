// import_load: the second step of loading members from a CSV file: the file
// that the preview kept, read and checked again against the table as it is
// now, written in one serializable transaction as one change set (one undo
// takes it back): the new members, and with onrecord=update the members on
// record whose values differ. A file that is no longer the previewed one,
// or a preview loaded already, writes nothing. The kept file is mapped and
// read row by row as it is written, a lot of rows at a time; its token is
// checked on the way, and the transaction rolled back when it is not the
// previewed file.
//
//   POST /import/load   (file=TOKEN&onrecord=leave|update)

#include <cstdio>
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

  // 2. The file as previewed, and how many of each its preview told: read
  // again, planned again against the table now, and written as one
  // change set, or nothing of it.
  std::string path = "project/imports/" + token + ".csv";
  mapped_file kept(path);
  if (!kept.opened()) return send_desk_page(sock, gone_page(), "409 Conflict");
  store_conn conn = store_open_long();
  long added = 0, updated = 0;
  bool matches = false;
  int done = load_import(conn, kept.text(), token, update, &added, &updated, &matches);
  if (done < 0) return send_store_failure(sock, conn, "import_load");
  store_close(conn);
  if (!matches) return send_desk_page(sock, gone_page(), "409 Conflict");
  std::remove(path.c_str());

  long loaded = added + updated;
  std::string body = "<p class=\"done\" role=\"status\">";
  if (loaded == 0) {
    body += "Nothing was loaded: every member of the file is on record";
    body += update ? " as the file has it." : " (left as it is).";
  } else {
    body += std::to_string(loaded) + (loaded == 1 ? " record was" : " records were") +
            " written as one change: " + std::to_string(added) + " new, " +
            std::to_string(updated) + " updated. Its undo, in the "
            "recent changes, takes all of it back.";
  }
  body += "</p>\n<p><a href=\"/history/recent\">Recent changes</a> <a "
          "href=\"/browse/browse\">Back to the desk</a></p>\n";
  return send_desk_page(sock, desk_page("Loaded", body));
}
