#include "kit/desk_page.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kit/record_block.h"

std::string url_encode(const std::string &value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    unsigned char b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
        b == '-' || b == '.' || b == '_' || b == '~') {
      out.push_back(c);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

const char *column_label(int n) {
  static const char *const kLabels[kMemberColumns] = {
      "Code",    "Batch year", "Batch month",       "Batch time",     "First name",
      "Middle name", "Last name",  "Address",       "City",           "PIN",
      "Phone (residence)", "Phone (office)", "E-mail address", "Project done in"};
  return kLabels[n];
}

std::string member_names(const member_record &m) {
  return m.fname + " " + m.mname + " " + m.lname;
}

std::string edit_link(const member_record &m) {
  return "/edit/edit?fname=" + url_encode(m.fname) + "&mname=" + url_encode(m.mname) +
         "&lname=" + url_encode(m.lname);
}

std::string desk_page_open(const std::string &heading) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  append_escaped(&page, heading);
  if (heading != "Members' desk") page += " - Members' desk";
  page +=
      "</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n"
      "<link rel=\"stylesheet\" href=\"/desk.css\">\n</head>\n<body>\n<main>\n<h1>";
  append_escaped(&page, heading);
  page += "</h1>\n";
  return page;
}

std::string desk_page_close() {
  return "</main>\n<nav aria-label=\"Site\"><a href=\"/index.html\">Home</a> "
         "<a href=\"/browse/browse\">Members' desk</a> "
         "<a href=\"/search.html\">Search by field</a> "
         "<a href=\"/batsrch.html\">Search by batch</a> "
         "<a href=\"/update.html\">Update a member</a> "
         "<a href=\"/insert.html\">Add a member</a></nav>\n</body>\n</html>\n";
}

std::string desk_page(const std::string &heading, const std::string &body) {
  return desk_page_open(heading) + body + desk_page_close();
}

std::string desk_failure_page() {
  return desk_page("The member database cannot be reached",
                   "<p>Nothing was read or written. Please try again in a minute.</p>\n");
}

bool send_all(int sock, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(sock, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int send_desk_page(int sock, const std::string &page, const char *status) {
  std::string reply = std::string("HTTP/1.0 ") + status +
                      "\r\nContent-Type: text/html; charset=utf-8\r\n"
                      "Cache-Control: no-store\r\n"
                      // No other site may frame a page whose buttons write.
                      "Content-Security-Policy: frame-ancestors 'none'\r\n"
                      "X-Frame-Options: DENY\r\nContent-length:" +
                      std::to_string(page.size()) + "\r\n\r\n";
  reply += page;
  send_all(sock, reply);
  return close(sock) == 0 ? 0 : -1;
}

void append_member_table(std::string *page, const std::vector<member_record> &rows,
                         const std::string &caption, bool edit_links) {
  std::string &p = *page;
  p += "<table class=\"members\">\n<caption>";
  append_escaped(page, caption);
  p += "</caption>\n<thead><tr>";
  for (int n = 0; n < kMemberColumns; ++n) {
    p += "<th scope=\"col\">";
    p += column_label(n);
    p += "</th>";
  }
  if (edit_links) p += "<th scope=\"col\"><span class=\"hidden\">Record</span></th>";
  p += "</tr></thead>\n<tbody>\n";
  for (const member_record &m : rows) {
    p += "<tr>";
    for (int n = 0; n < kMemberColumns; ++n) {
      p += "<td data-label=\"";
      p += column_label(n);
      p += "\">";
      append_escaped(page, record_value(m, n));
      p += "</td>";
    }
    if (edit_links) {
      p += "<td><a href=\"";
      append_escaped(page, edit_link(m));
      p += "\" aria-label=\"Edit ";
      append_escaped(page, member_names(m));
      p += "\">Edit</a></td>";
    }
    p += "</tr>\n";
  }
  p += "</tbody>\n</table>\n";
}

void append_shown_fields(std::string *page, const std::vector<member_record> &rows) {
  for (size_t k = 0; k < rows.size(); ++k) {
    for (int n = 0; n < kMemberColumns; ++n) {
      *page += "<input type=\"hidden\" name=\"was" + std::to_string(k + 1) + "_" +
               member_columns[n] + "\" value=\"";
      append_escaped(page, record_value(rows[k], n));
      *page += "\">\n";
    }
  }
}

void append_edit_form(std::string *page, const member_record &values,
                      const std::vector<member_record> &shown) {
  std::string &p = *page;
  p += "<form method=\"post\" action=\"/save/save\" class=\"edit\">\n";
  // In the update form's order, so that the form reads the same.
  for (int position = 0; position < kMemberColumns; ++position) {
    for (int n = 0; n < kMemberColumns; ++n) {
      const member_column &c = member_table[n];
      if (c.form_position != position) continue;
      p += std::string("<label for=\"") + c.name + "\">" + column_label(n);
      if (c.required) p += " (required)";
      p += std::string("</label>\n<input id=\"") + c.name + "\" name=\"" + c.name +
           "\" type=\"text\" value=\"";
      append_escaped(page, values.*c.field);
      p += "\"";
      if (c.required) p += " required";
      p += ">\n";
    }
  }
  append_shown_fields(page, shown);
  p += "<div class=\"buttons\"><button type=\"submit\">Save</button>\n"
       "<button type=\"submit\" class=\"delete\" formaction=\"/delete/erase\" "
       "formnovalidate>Delete</button></div>\n</form>\n";
}

void append_edit_section(std::string *page, const std::vector<member_record> &rows) {
  if (rows.size() > 1) {
    std::string count = std::to_string(rows.size());
    *page += "<p class=\"note\"><strong>" + count + " records carry these three names.</strong> "
             "Saving writes the values below into all " + count + " of them; deleting removes "
             "all " + count + ".</p>\n<div class=\"scroll\" role=\"region\" "
             "aria-label=\"Records with these names\" tabindex=\"0\">\n";
    append_member_table(page, rows, "The " + count + " records with these names", false);
    *page += "</div>\n";
  }
  append_edit_form(page, rows.front(), rows);
}


int send_store_failure(int sock, store_conn &conn, const char *plugin) {
  log_store_failure(plugin, conn);
  store_close(conn);
  return send_desk_page(sock, desk_failure_page(), "503 Service Unavailable");
}
