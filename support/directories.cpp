/*
 * qerl_recursive_mkdir walks the path component by component, appending each
 * to `built` and creating it. The text after the last separator names a file
 * (or nothing) and is never created.
 */
#include "support/directories.h"

#include <cstdio>

#include "platform/file_system.h"
#include "support/diag.h"

enum { NEW_DIRECTORY_MODE = 0700 };

static bool is_separator(char c) {
    return c == '/' || c == '\\';
}

static int fail_with(bounded_string *failed, const bounded_string &built) {
    if (failed != nullptr)
        failed->append(built.text);
    return 0;
}

/* Takes the path's prefix into built; returns where components start, or null. */
static const char *take_prefix(const char *path, bounded_string &built, bounded_string *failed) {
    if (is_separator(path[0]) && path[1] == path[0]) {
        built.append("//");
        const char *p = path + 2;
        while (*p != '\0' && !is_separator(*p))
            built.append_char(*p++);
        if (*p == '\0') {
            fail_with(failed, built);
            return nullptr;
        }
        built.append("/");
        return p + 1;
    }
    if (is_separator(path[0])) {
        built.append("/");
        return path + 1;
    }
    const char *p = path;
    while (*p != '\0' && !is_separator(*p) && *p != ':')
        p++;
    if (*p == ':') {
        built.append_bytes(path, int32_t(p - path + 1));
        if (is_separator(p[1])) {
            built.append("/");
            return p + 2;
        }
        return p + 1;
    }
    return path;
}

int qerl_recursive_mkdir(const char *path, int mode, bounded_string *failed) {
    if (path == nullptr) {
        diag_print("Error in qerl_recursive_mkdir(), NULL path.", DIAG_USAGE);
        return 0;
    }
    bounded_string built;
    const char *p = take_prefix(path, built, failed);
    if (p == nullptr)
        return 0;
    for (;;) {
        bounded_string component;
        while (*p != '\0' && !is_separator(*p))
            component.append_char(*p++);
        if (*p == '\0')
            return 1;
        p++;
        if (component.length == 0)
            continue;
        built.append(component.text);
        if (platform_make_directory(built.text, mode) == PLATFORM_MKDIR_FAILED)
            return fail_with(failed, built);
        built.append("/");
    }
}

int qerl_create_and_check_writeable_directory(const char *directory, int mode,
                                              bounded_string *failed) {
    (void)mode; /* new directories are always private to the user */
    if (directory == nullptr) {
        diag_print("Error in qerl_create_and_check_writeable_directory(), NULL path.", DIAG_USAGE);
        return 0;
    }
    bounded_string probe;
    if (directory[0] != '\0') {
        probe.append(directory).append("/");
        if (!qerl_recursive_mkdir(probe.text, NEW_DIRECTORY_MODE, failed))
            return 0;
    }
    probe.append("xx-rw-test.qqq");
    /* Created new, never through an entry already there: a link planted under the
     * probe's name must not have its target emptied. The file removed afterwards is
     * the one made here (a link or FIFO found there was removed, not followed). */
    if (!platform_create_new_file(probe.text)) {
        if (failed != nullptr)
            failed->append(probe.text);
        return 0;
    }
    platform_remove_file(probe.text);
    return 1;
}
