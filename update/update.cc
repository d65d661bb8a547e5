// update: rewrites every row of batch1 that has the member's first, middle
// and last name with the fourteen values of the update form.

#include <string>

#include "kit/request.h"
#include "kit/store.h"
#include "reqclean/strip.h"

namespace {

const char kIncompletePage[] =
    "<html><p><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\">"
    "YOUR FORM IS INCOMPLETE.<br>CHECK FIRST NAME,LAST NAME,ADD &/OR CITY.<br>"
    "<a href=\"/update.html\">try again?</a></font></body>";

const char kNotPresentPage[] =
    "<html><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\"><p>"
    "YOUR DATA IS NOT PRESENT IN OUR DATABASE.<br>PLEASE GO TO OUR INSERT PAGE "
    "<u><A HREF=\"/insert.html\" >CLICK HERE </a></u>TO INSERT <p></font>"
    "</body>";

const char kFailurePage[] =
    "<html><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\"><p>"
    "YOUR DATA COULD NOT BE UPDATED: THE MEMBER DATABASE CANNOT BE REACHED."
    "<br><a href=\"/update.html\">try again?</a></font></body>";

const char kUnreadablePage[] =
    "<html><body bgcolor=\"#008080\"><font size=\"4\" color=\"red\"><p>"
    "YOUR FORM HOLDS TEXT THAT COULD NOT BE READ.<br>PLEASE TYPE IT AGAIN."
    "<br><a href=\"/update.html\">try again?</a></font></body>";

const char kConfirmationOpening[] =
    "<html><body bgcolor=\"#FFFF80\">DATA  ENTERED:";

const char kConfirmationClosing[] =
    "<h5>YOUR DATA IS UPDATED IN OUR DATABASE</h5>"
    "<a href=\"/insert.html\">INSERT MORE</a>"
    "<p><font size=\"2\"><b><a href=\"/index.html\">BACK TO HOME</a><br>"
    "<a href=\"/search.html\">SEARCH</a><br>"
    "<a href=\"/batsrch.html\">CLICK HERE FOR BATCHWISE INFO</a></font></b>"
    "<p></body>";

const char kExists[] =
    " WHERE fname=? AND mname=? AND lname=?";

const char kUpdate[] =
    "UPDATE batch1 SET code=?,byear=?,bmonth=?,btime=?,fname=?,mname=?,"
    "lname=?,address=?,city=?,pin=?,phoner=?,phoneo=?,email=?,project=? "
    "WHERE fname=? AND mname=? AND lname=?";

// An empty required value makes the form incomplete; blanks are not empty.
void require(const std::string &value, bool *complete) {
  if (value.empty()) *complete = false;
}

void default_to(std::string *value, const char *fallback) {
  if (value->empty()) *value = fallback;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int update(char *request,
                                                             int sock) {
  // 1. Prepare the host's own text; it keeps the prepared text.
  strip(request);
  const char *text = request == nullptr ? "" : request;

  // 2 and 3. Fourteen values by position, each tested or defaulted at once.
  member_record m;
  bool complete = true;
  int stop = read_field(0, text, &m.code);
  stop = read_field(stop, text, &m.fname);
  require(m.fname, &complete);
  stop = read_field(stop, text, &m.mname);
  default_to(&m.mname, ". .");
  stop = read_field(stop, text, &m.lname);
  require(m.lname, &complete);
  stop = read_field(stop, text, &m.byear);
  stop = read_field(stop, text, &m.bmonth);
  stop = read_field(stop, text, &m.btime);
  stop = read_field(stop, text, &m.address);
  require(m.address, &complete);
  stop = read_field(stop, text, &m.city);
  require(m.city, &complete);
  stop = read_field(stop, text, &m.pin);
  stop = read_field(stop, text, &m.phoner);
  default_to(&m.phoner, "N.A");
  stop = read_field(stop, text, &m.phoneo);
  default_to(&m.phoneo, "N.A");
  stop = read_field(stop, text, &m.email);
  default_to(&m.email, "N.A");
  read_field(stop, text, &m.project);
  default_to(&m.project, "N.A");

  // 4. An incomplete form never reaches the store, nor does text that is
  // not UTF-8.
  if (!complete) return send_page(sock, kIncompletePage);
  for (int n = 0; n < 14; ++n) {
    if (!readable_text(record_value(m, n))) return send_page(sock, kUnreadablePage);
  }

  // 5. Open the store; upper-case the names, the address and the city.
  store_conn conn = store_open();
  to_upper_ascii(&m.fname);
  to_upper_ascii(&m.mname);
  to_upper_ascii(&m.lname);
  to_upper_ascii(&m.address);
  to_upper_ascii(&m.city);

  // 6. Is there a member with these three names? Only a row or the end of
  // the rows is an answer; anything else means nobody could look.
  member_record unread;
  store_statement *exists = store_execute(
      conn, std::string(select_members) + kExists, {m.fname, m.mname, m.lname});
  bind_record(exists, &unread);
  bool found = fetch_record(exists);

  std::string page;
  reply_status status = reply_status::ok;
  if (store_failed(conn)) {
    page = kFailurePage;
    status = reply_status::unavailable;
  } else if (!found) {
    // 7. No member has these names.
    page = kNotPresentPage;
  } else {
    // 8. Rewrite every such row, the open read cursor closed first.
    close_result(exists);
    store_execute(conn, kUpdate,
                  {m.code, m.byear, m.bmonth, m.btime, m.fname, m.mname,
                   m.lname, m.address, m.city, m.pin, m.phoner, m.phoneo,
                   m.email, m.project, m.fname, m.mname, m.lname});
    if (store_failed(conn)) {
      page = kFailurePage;
      status = reply_status::unavailable;
    } else {
      page = kConfirmationOpening;
      render_record(&page, m, block_style::update_style, 1);
      page += kConfirmationClosing;
    }
  }
  if (status == reply_status::unavailable) log_store_failure("update", conn);

  // 9 to 11. Reply, release, and return the close of the socket.
  int result = send_page(sock, page, status);
  store_close(conn);
  return result;
}
