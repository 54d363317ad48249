/*
 * The one place where a name of the program (UTF-8 bytes) becomes the
 * system's name (UTF-16) and back, for the rest of platform/win only.
 *
 * Every file, mutex, program and directory name inside the program is
 * UTF-8; the system is always called through its wide (...W) functions with
 * the converted name, never through the ANSI ones. A name that is not valid
 * UTF-8 is read in the system code page (CP_ACP), as the ANSI functions
 * read it, so an older list that carries names in a Windows code page keeps
 * the meaning it had.
 *
 * Long paths: a name whose full path may pass MAX_PATH is handed to the
 * system in the \\?\ form (absolute, backslashes, "." and ".." resolved the
 * way the system resolves a plain path), which the file functions accept up
 * to 32767 characters. Shorter names are passed as they are, so the system
 * treats them exactly as before (device names, relative lookups).
 *
 * Not a shared contract: POSIX passes its names as bytes and needs no
 * counterpart.
 */
#ifndef VELLMORA_PLATFORM_WIN_WIDE_NAME_H
#define VELLMORA_PLATFORM_WIN_WIDE_NAME_H

#include <string>

/*
 * text as UTF-16 in *out: UTF-8 when it is valid UTF-8, else read in the
 * system code page. false (with GetLastError set) only when neither reads
 * it; null text gives an empty name.
 */
bool platform_wide_text(const char *text, std::wstring *out);

/*
 * The file-system name of path in *out: platform_wide_text, then the \\?\
 * form when the path is long (see above). false with GetLastError set.
 */
bool platform_wide_path(const char *path, std::wstring *out);

/* The UTF-8 form of length UTF-16 units of text (-1: up to its NUL).
   Unpaired surrogates become U+FFFD. */
std::string platform_utf8_text(const wchar_t *text, int length = -1);

#endif
