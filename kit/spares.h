// The spare files of the archive: a hidden file beside an archive file that
// a worker writes the next page into before the two swap names. A spare
// is held (flock, shared) by the descriptor of the worker that owns it, for
// as long as the worker keeps it; one that nobody holds was left by a host
// that ended without cleaning up (a kill -9) and may go. Safe from any
// thread.
#pragma once

#include <string>

// The mkstemp template of a new spare for the archive `base` in `folder`:
// "folder/.base.spare.XXXXXX".
std::string spare_template(const std::string &folder, const std::string &base);

// Marks `fd` (a spare just made or opened) as held by this process. False
// when the lock could not be taken.
bool hold_spare(int fd);

// Removes from `folder` every spare that no descriptor holds, whoever made
// it (two hosts may share one folder; a running host's spares are held),
// but an empty one of the last minute, which its maker may be about to hold.
// The names of earlier versions (".NAME.html.XXXXXX", never held) count
// as spares too. Returns how many were removed.
int remove_abandoned_spares(const std::string &folder);
