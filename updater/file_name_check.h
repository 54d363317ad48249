/*
 * kvu_check_file_name: whether a file name from the server's list may be
 * placed in the game directory. The same check runs in the launcher (before
 * a record is fetched) and in vellmora-publish (before a build is published),
 * so nothing is published that a player's launcher would refuse.
 *
 * A name is a relative path whose components are separated by '/' or '\\'
 * (Windows takes both). Under both systems' rules it is refused when:
 *   - it could leave the game directory: empty, a leading separator, an
 *     empty, "." or ".." component, a drive or stream colon;
 *   - it names one of the launcher's own files in the game directory, in any
 *     case (as Windows compares): the local manifest, its replacement file,
 *     the exclude list, the tmp folder and everything in it, the directory
 *     lock, the writeability probe, the launcher's executable.
 * Under Windows rules (the Windows launcher, and the publisher, whose
 * players run Windows) it is also refused when:
 *   - Windows could not hold it: a character Windows forbids in names
 *     (< > : " | ? * and the control characters 1-31), a component ending in
 *     a dot or a blank, a reserved device name (CON, PRN, AUX, NUL, COM0-9,
 *     LPT0-9 with the superscript digits 1-3 too, CONIN$, CONOUT$) with or
 *     without an extension, in any case;
 *   - it could stand for another file: a component holding '~' and a digit
 *     (the form of a Windows 8.3 short alias, which may name any long file);
 *     Windows also strips a trailing dot, so "..." leaves with "..".
 * On POSIX systems all of these are ordinary names. The list parser has
 * already read "./" components and repeated separators as the plain name
 * (parse_manifest_line), so a name is never refused for such a spelling.
 * Only the name's text is examined; nothing on disk is touched.
 */
#ifndef VELLMORA_UPDATER_FILE_NAME_CHECK_H
#define VELLMORA_UPDATER_FILE_NAME_CHECK_H

#include <cstdint>

enum kvu_file_name_verdict {
    kvu_name_ok = 0,
    kvu_name_outside,        /* empty, absolute, drive, empty/"."/".." component */
    kvu_name_forbidden_char, /* a character Windows forbids */
    kvu_name_trailing,       /* a component ending in a dot or a blank */
    kvu_name_device,         /* a Windows device name */
    kvu_name_short_alias,    /* a '~' and a digit: a possible 8.3 alias */
    kvu_name_launcher_file,  /* one of the launcher's own files */
};

/* The verdict on name (a kvu_file_name_verdict) under the rules of the
 * system the program runs on; a null name is kvu_name_outside. */
int32_t kvu_check_file_name(const char *name);
/* The same under Windows rules (windows_rules nonzero) or POSIX rules. */
int32_t kvu_check_file_name_as(const char *name, int32_t windows_rules);
/* 1 when verdict refuses a form only Windows rules forbid. */
int32_t kvu_file_name_verdict_is_windows_only(int32_t verdict);

/* A short English reason for a verdict, for the publisher's messages. */
const char *kvu_file_name_verdict_text(int32_t verdict);

#endif
