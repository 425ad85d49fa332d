#pragma once

// Files below a directory that other hands can change (a cache, a spool): every path is taken
// from that directory one component at a time and no symbolic link is followed, neither on the
// way nor at the end, so that a link put in place of a directory or a file cannot lead a read, a
// write or a removal anywhere else.
//
// A relative path here is names joined by "/": no leading "/", no empty name, no "." or "..".
// Anything else is refused (EXDEV, as the kernel refuses an escape).

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/unique_fd.h"

namespace platform {

// Opens `relative` below the open directory `dir_fd` with open(2)'s `flags` (and `mode` with
// O_CREAT). A link anywhere on the path fails with ELOOP; a non-directory on the way with
// ENOTDIR. Uses openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it, else
// open_beneath_walking. Errors are of kind system with the errno, the text naming `shown`.
Result<UniqueFd> open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode = 0,
                              std::string_view shown = {});

// The same from the directory at `root` (which itself may be reached through links: it is the
// operator's choice of place).
Result<UniqueFd> open_beneath(const std::string& root, std::string_view relative, int flags,
                              mode_t mode = 0);

// open_beneath without openat2: each directory on the way opened with O_NOFOLLOW from the one
// before, the last component with O_NOFOLLOW too. What open_beneath falls back to on a kernel
// without openat2 (before 5.6, or one that filters it).
Result<UniqueFd> open_beneath_walking(int dir_fd, std::string_view relative, int flags,
                                      mode_t mode = 0, std::string_view shown = {});

// The root directory of a tree, opened for the calls here (O_PATH is not enough for reading its
// entries).
Result<UniqueFd> open_tree_root(const std::string& root);

// The directories of `relative` below `dir_fd`, made where missing (0777 less the umask), the
// last one opened. A link in the way is removed and a directory made in its place when
// `replace_links` (`replaced`, when given, then gets its relative path), else it fails with
// ELOOP; anything else in the way that is no directory fails with ENOTDIR and stays.
Result<UniqueFd> make_dirs_beneath(int dir_fd, std::string_view relative, bool replace_links,
                                   std::string* replaced = nullptr);

// Removes the entry `name` of the open directory `dir_fd`, without following a link: a link goes
// itself, a directory goes with everything below it. A missing entry is no failure.
Status remove_at(int dir_fd, const std::string& name);

// Removes the file or link at `relative` below `dir_fd` (not a directory). Whether something
// went; a missing entry (or a missing directory on the way) is no failure.
Result<bool> unlink_beneath(int dir_fd, std::string_view relative);

// One entry of a walk: the directory that holds it (open), its name, its path below the walk's
// root and its state (not following a link).
struct WalkEntry {
    int dir_fd;
    const std::string& name;
    const std::string& relative;
    const struct stat& st;
};

// What the visitor wants next: go on (into the entry, when it is a directory), go on without
// entering it, or end the walk.
enum class WalkStep { next, skip, stop };

// Visits every entry below the open directory `root_fd`, depth first, each directory's names in
// byte order ("." and ".." left out), a directory before what it holds. Directories are entered
// through their descriptors with O_NOFOLLOW, so a link is visited as a link and never followed;
// an entry that vanished meanwhile is skipped. The visitor may remove the entry it is given
// (unlinkat on `dir_fd`). Nesting deeper than `max_depth` directories is not entered. Returns
// false when the visitor stopped the walk.
bool walk_beneath(int root_fd, const std::function<WalkStep(const WalkEntry&)>& visit,
                  int max_depth = 32);

} // namespace platform
