/*
 * Hard links and the change stamp of a directory, for the publisher's
 * content-addressed objects: a second name for a file already served, and
 * a cheap test that nothing was added to or removed from a directory since
 * it was last looked at.
 *
 * A hard link is only possible within one file system and where the file
 * system and the system's rules allow it; platform_hard_link tells those
 * refusals (the caller copies instead) apart from real failures.
 * POSIX implementation in posix/hard_link.cpp, Windows in win/.
 */
#ifndef VELLMORA_PLATFORM_HARD_LINK_H
#define VELLMORA_PLATFORM_HARD_LINK_H

#include "platform/file_identity.h"

enum platform_link_result {
    PLATFORM_LINK_FAILED = -1,      /* *os_error tells why; nothing was made */
    PLATFORM_LINK_NOT_POSSIBLE = 0, /* another file system, links not supported or not allowed,
                                       too many links: copy instead (*os_error tells which) */
    PLATFORM_LINK_MADE = 1,
};

/*
 * Makes new_name a second name of the file at existing. A link at existing
 * is not followed (POSIX links the link itself; the caller checks what it
 * linked), and any entry at new_name, a link included, makes the call fail.
 */
platform_link_result platform_hard_link(const char *existing, const char *new_name,
                                        int *os_error = nullptr);

/*
 * The stamp of the directory at path, a link at path not followed: device,
 * inode, and the modification and status-change times, which every entry
 * added, removed or renamed in it moves (size is 0). 1 when path is a
 * directory and *stamp is filled; 0 otherwise.
 */
int platform_directory_stamp(const char *path, platform_file_identity *stamp);

#endif
