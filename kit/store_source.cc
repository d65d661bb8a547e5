/*
 * Looks up the settings of "BATCH" through the ODBC installer library and keeps each derived
 * answer in a function-local static, so an edited odbc.ini counts only after a restart;
 * file_identity alone asks the system afresh on each call.
 */
#include "kit/store_source.h"

#include <odbcinst.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "kit/store.h"

namespace {

constexpr int kDefaultWaitMs = 5000;

std::string setting(const char *key) {
  char text[4096] = "";
  SQLGetPrivateProfileString("BATCH", key, "", text, sizeof text, "ODBC.INI");
  return text;
}

}  // namespace

const std::string &sqlite_path() {
  static const std::string path = setting("Database");
  return path;
}

bool on_sqlite() {
  static const bool sqlite = [] {
    std::string name = setting("Driver");
    for (char &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return name.find("sqlite") != std::string::npos && !sqlite_path().empty();
  }();
  return sqlite;
}

bool file_identity(dev_t *device, ino_t *inode) {
  struct stat st;
  if (stat(sqlite_path().c_str(), &st) != 0) return false;
  *device = st.st_dev;
  *inode = st.st_ino;
  return true;
}

int store_wait_ms() {
  static const int ms = [] {
    std::string text = setting("Timeout");
    char *end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // Nothing may follow the digits, and the range is 1 to 3600000: "250" gives 250, while "",
    // "5s" and "0" give 5000.
    bool set = end != text.c_str() && *end == '\0' && value > 0 && value <= 3600 * 1000;
    return set ? static_cast<int>(value) : kDefaultWaitMs;
  }();
  return ms;
}
