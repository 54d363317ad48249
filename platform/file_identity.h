/*
 * What identifies one version of a file cheaply, without reading it: its
 * device, inode, size and the nanosecond modification and status-change
 * times. The status-change time cannot be set by any tool (writing the file,
 * renaming it or resetting its modification time all move it), so a file
 * whose identity is unchanged holds the bytes it held when the identity was
 * taken. Used by the publisher to skip hashing files it hashed before.
 * POSIX implementation in posix/file_identity.cpp, Windows in win/.
 */
#ifndef VELLMORA_PLATFORM_FILE_IDENTITY_H
#define VELLMORA_PLATFORM_FILE_IDENTITY_H

#include <cstdint>
#include <cstdio>

struct platform_file_identity {
    uint64_t device = 0, inode = 0;
    int64_t size = -1; /* bytes; -1: no identity */
    int64_t mtime_ns = 0, ctime_ns = 0;
};

/* Identity of the open file behind stream; 1 on success. */
int platform_stream_identity(FILE *stream, platform_file_identity *identity);

/*
 * Identity of the regular file at path from one status call, without
 * opening it; follow_link 0 refuses a link at path itself. 1 when path is
 * a regular file and identity is filled; 0 when it is missing, a link not
 * followed, or anything but a regular file. The same numbers as
 * platform_stream_identity gives for that file once opened.
 */
int platform_path_identity(const char *path, int follow_link, platform_file_identity *identity);

/*
 * A directory held open, so that the files in it are looked at by name
 * alone without the system walking the whole path again for each: POSIX
 * keeps a descriptor (fstatat), Windows the path, joined at each call.
 * Lifecycle: zeroed ({}), open, any number of lookups, close; a closed
 * record may be opened again.
 */
struct platform_directory {
    int descriptor; /* POSIX; 0 when closed (the record starts zeroed) */
    char *path;     /* Windows: a copy of the path; null when closed */
};
/* Opens path (closing what d held before); 1 on success. */
int platform_directory_open(platform_directory *d, const char *path);
void platform_directory_close(platform_directory *d);
/* As platform_path_identity for the entry name in d, never following a link at name. */
int platform_identity_in(const platform_directory *d, const char *name,
                         platform_file_identity *identity);

/* 1 when both are the same valid identity. */
inline int platform_same_identity(const platform_file_identity &a,
                                  const platform_file_identity &b) {
    return a.size >= 0 && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

#endif
