// The spare files of the archive: a hidden file beside an archive file that
// a worker writes the next page into before the two swap names. A spare
// is held (flock, shared) by the descriptor of the worker that owns it, for
// as long as the worker keeps it; one that nobody holds was left by a host
// that ended without cleaning up (a kill -9) and may go. Safe from any
// thread.
#pragma once

#include <string>

// Makes a new spare for the archive `base` in `folder`, mode 0644, held
// before it has a name ("folder/.base.spare.XXXXXX", set in `*name`), so
// that no host cleaning the folder finds it unheld. Returns its descriptor,
// the caller's to close; -1 with errno set when it could not be made.
int make_spare(const std::string &folder, const std::string &base, std::string *name);

// Marks `fd` (a spare just opened by its name) as held by this process.
// False when the lock could not be taken.
bool hold_spare(int fd);

// Removes from `folder` every spare that no descriptor holds, whoever made
// it (two hosts may share one folder; a running host's spares are held).
// The names of earlier versions (".NAME.html.XXXXXX", never held) count
// as spares too. Returns how many were removed.
int remove_abandoned_spares(const std::string &folder);
