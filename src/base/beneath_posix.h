#pragma once
// Opening files beneath a directory held open, never following a symbolic
// link on the way. A path checked by name and opened again by name can be
// changed in between (a directory swapped for a link to elsewhere); opening
// it relative to the held directory descriptor with links refused makes such
// a swap fail the call instead of leading out of the tree. Paths given here
// are relative, already checked, and hold no ".." elements; nothing here
// decides what a path may name.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace nimbrel {

// Opens rel ("." or "a/b/c") beneath the directory open as dirFd with the
// open(2) flags given (O_CLOEXEC is always added). No element may be a link,
// the last one included, and none may be "..": openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS where the kernel has it, one
// openat(O_NOFOLLOW) per element where it does not. A path longer than
// PATH_MAX is refused. Errors read "open <shown>: <reason>"; a link met on
// the way gives "too many levels of symbolic links". On failure errno holds
// the reason.
Result<UniqueFd> OpenBeneath(int dirFd, std::string_view rel, int flags, mode_t mode,
                             const std::string& shown);

// Reads at most max bytes of the regular file rel beneath dirFd. The file is
// opened non-blocking, so a FIFO, socket or device never stalls the caller:
// anything but a regular file is refused at once ("not a regular file:
// <shown>"), a directory with "read <shown>: is a directory".
Result<std::string> ReadFileBeneath(int dirFd, std::string_view rel, size_t max,
                                    const std::string& shown);

// Opens the directory rel beneath dirFd for listing and for further *at
// calls. Errors as OpenBeneath; a file that is no directory gives "open
// <shown>: not a directory".
Result<UniqueFd> OpenDirBeneath(int dirFd, std::string_view rel, const std::string& shown);

// Creates the directory rel beneath dirFd and its missing parents, one
// element at a time through descriptors, never through a link. Errors read
// "mkdir <shown>: <reason>".
Result<void> MakeDirsBeneath(int dirFd, std::string_view rel, mode_t mode,
                             const std::string& shown);

// Opens the directory that holds rel beneath dirFd (O_PATH, for *at calls)
// and stores rel's last element in name. Errors as OpenBeneath.
Result<UniqueFd> OpenParentBeneath(int dirFd, std::string_view rel, std::string& name,
                                   const std::string& shown);

// Opens rel beneath dirFd the element-by-element way, whatever the kernel
// offers; OpenBeneath uses it where openat2 is missing. Same contract.
Result<UniqueFd> OpenBeneathByElements(int dirFd, std::string_view rel, int flags, mode_t mode,
                                       const std::string& shown);

// Removes the entry `name` of the directory open as parentFd and, when it
// is a directory, everything below it, descending by descriptor and never
// through a link: a link is removed itself, its target left alone.
// Directories are made writable by their owner on the way (module caches
// are written read-only). Best effort: what cannot be removed stays.
void RemoveTreeAt(int parentFd, const std::string& name);

// The descriptor-level pieces the path-based helpers of base/file.h share.

// Appends to out what fd holds, until out has max bytes or the end is met.
Result<void> ReadFdInto(int fd, std::string& out, size_t max, const std::string& shown);

// Replaces the entry `name` of the directory open as parentFd as
// WriteFileAtomic does (base/file.h): a short temporary name in the same
// directory, fsync, renameat over the target through the parent's
// descriptor. A link at name is refused, not followed ("open <shown>: too
// many levels of symbolic links"); a directory gives "open <shown>: is a
// directory"; a FIFO or device "not a regular file: <shown>".
Result<void> ReplaceFileAt(int parentFd, const std::string& name, std::string_view bytes,
                           mode_t mode, InPlaceFallback fallback, const std::string& shown);

}  // namespace nimbrel
