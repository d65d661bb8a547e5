#include "kit/spares.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

namespace {

const char kInfix[] = ".spare.";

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

int make_spare(const std::string &folder, const std::string &base, std::string *name) {
  // Unnamed until held: an O_TMPFILE inode, locked, then linked.
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0 || fchmod(fd, 0644) != 0) {
    int cause = errno;
    close(fd);
    errno = cause;
    return -1;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::minstd_rand random(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tail;
    for (int i = 0; i < 6; ++i) tail.push_back(kLetters[random() % (sizeof kLetters - 1)]);
    *name = folder + "/." + base + kInfix + tail;
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
    if (errno != EEXIST) break;
  }
  int cause = errno;
  close(fd);
  name->clear();
  errno = cause;
  return -1;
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
    // that no owner can take it up again in between. A spare is held
    // before it has a name (make_spare), so an unheld one is nobody's.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        unlink(path.c_str()) == 0) {
      ++removed;
    }
    close(fd);
  }
  return removed;
}
