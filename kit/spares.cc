#include "kit/spares.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <vector>

namespace {

const char kInfix[] = ".spare.";
const time_t kMakingSeconds = 60;

bool random_tail(const std::string &name, size_t from) {
  if (name.size() != from + 6) return false;
  for (size_t i = from; i < name.size(); ++i) {
    if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// ".BASE.spare.XXXXXX", or an earlier version's ".BASE.html.XXXXXX".
bool spare_name(const std::string &name) {
  if (name.size() < 8 || name[0] != '.') return false;
  size_t tail = name.size() - 6;
  size_t infix = sizeof kInfix - 1;
  if (tail > infix && name.compare(tail - infix, infix, kInfix) == 0) return random_tail(name, tail);
  return tail > 6 && name.compare(tail - 6, 6, ".html.") == 0 && random_tail(name, tail);
}

}  // namespace

std::string spare_template(const std::string &folder, const std::string &base) {
  return folder + "/." + base + kInfix + "XXXXXX";
}

bool hold_spare(int fd) { return flock(fd, LOCK_SH | LOCK_NB) == 0; }

int remove_abandoned_spares(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(folder.c_str())) {
    while (dirent *entry = readdir(dir)) {
      if (spare_name(entry->d_name)) names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  int removed = 0;
  for (const std::string &name : names) {
    std::string path = folder + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info;
    // Taken only when no owner holds it; kept until the name is gone, so
    // that no owner can take it up again in between. A spare is made empty
    // and held a moment later (mkstemp, then flock): an empty one of the
    // last minute may be in the making, and is left; one that a host left
    // that way goes at a later start.
    bool in_the_making = fstat(fd, &info) == 0 && info.st_size == 0 &&
                         time(nullptr) - info.st_mtime < kMakingSeconds;
    if (!in_the_making && S_ISREG(info.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        unlink(path.c_str()) == 0) {
      ++removed;
    }
    close(fd);
  }
  return removed;
}
