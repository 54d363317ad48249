/*
 * The file name check: one pass over the components of a name, each judged
 * on its own, then the launcher's own names judged on the first component.
 *
 * Comparisons that Windows makes without regard to case (device names, the
 * launcher's own files) fold ASCII letters only; Windows folds no other byte
 * of these names either.
 */
#include "updater/file_name_check.h"

#include <cstddef>

#include "manifest/file_manifest.h"
#include "platform/name_rules.h"

/* The launcher's own entries at the top of the game directory. The tmp folder
 * is judged apart: every name inside it is refused too. */
static const char *const LAUNCHER_FILES[] = {
    "update_manifest.lst",  "update_manifest.lst" KVU_MANIFEST_NEW_SUFFIX,
    "update_exclude.lst",   "vlm_directory_lock.tmp",
    "vlm_process_lock.tmp", "xx-rw-test.qqq",
    "vellmora-launcher",    "vellmora-launcher.exe",
};
static const char TEMP_FOLDER[] = "tmp";

static const char *const DEVICE_NAMES[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};

static bool is_separator(char c) {
    return c == '/' || c == '\\';
}

static char fold(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

/* True when the length bytes at text equal word, ASCII letters folded. */
static bool equals_folded(const char *text, size_t length, const char *word) {
    size_t i = 0;
    for (; i < length; i++) {
        if (word[i] == '\0' || fold(text[i]) != fold(word[i]))
            return false;
    }
    return word[i] == '\0';
}

static bool is_superscript_digit(unsigned char c) {
    return c == 0xB2 || c == 0xB3 || c == 0xB9;
}

/* True when the length bytes at text are one digit Windows takes after COM
 * or LPT: 0-9, or a superscript 1, 2 or 3 as one byte of the ANSI code page
 * or as its two-byte UTF-8 form. */
static bool is_device_digit(const unsigned char *text, size_t length) {
    if (length == 1)
        return (text[0] >= '0' && text[0] <= '9') || is_superscript_digit(text[0]);
    return length == 2 && text[0] == 0xC2 && is_superscript_digit(text[1]);
}

/* True when the component's base (the text before its first dot, trailing
 * blanks dropped) is a device name. */
static bool is_device_name(const char *component, size_t length) {
    size_t base = 0;
    while (base < length && component[base] != '.')
        base++;
    while (base > 0 && component[base - 1] == ' ')
        base--;
    for (const char *device : DEVICE_NAMES) {
        if (equals_folded(component, base, device))
            return true;
    }
    if (base < 4)
        return false;
    if (!equals_folded(component, 3, "COM") && !equals_folded(component, 3, "LPT"))
        return false;
    const unsigned char *digit = reinterpret_cast<const unsigned char *>(component) + 3;
    return is_device_digit(digit, base - 3);
}

/* The verdict on one component of length bytes (not the launcher's names). */
static int32_t check_component(const char *component, size_t length, bool windows) {
    if (length == 0)
        return kvu_name_outside;
    if ((length == 1 && component[0] == '.') ||
        (length == 2 && component[0] == '.' && component[1] == '.'))
        return kvu_name_outside;
    for (size_t i = 0; i < length; i++) {
        if (component[i] == ':')
            return kvu_name_outside;
    }
    if (!windows)
        return kvu_name_ok;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(component[i]);
        if (c < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
            return kvu_name_forbidden_char;
    }
    char last = component[length - 1];
    if (last == '.' || last == ' ')
        return kvu_name_trailing;
    for (size_t i = 0; i + 1 < length; i++) {
        if (component[i] == '~' && component[i + 1] >= '0' && component[i + 1] <= '9')
            return kvu_name_short_alias;
    }
    if (is_device_name(component, length))
        return kvu_name_device;
    return kvu_name_ok;
}

/* True when the first component (length bytes) is a launcher entry; alone
 * tells whether it is the whole name. */
static bool is_launcher_name(const char *first, size_t length, bool alone) {
    if (equals_folded(first, length, TEMP_FOLDER))
        return true;
    if (!alone)
        return false;
    for (const char *own : LAUNCHER_FILES) {
        if (equals_folded(first, length, own))
            return true;
    }
    return false;
}

int32_t kvu_check_file_name(const char *name) {
    return kvu_check_file_name_as(name, platform_names_follow_windows_rules());
}

int32_t kvu_file_name_verdict_is_windows_only(int32_t verdict) {
    return verdict == kvu_name_forbidden_char || verdict == kvu_name_trailing ||
           verdict == kvu_name_device || verdict == kvu_name_short_alias;
}

int32_t kvu_check_file_name_as(const char *name, int32_t windows_rules) {
    if (name == nullptr || name[0] == '\0')
        return kvu_name_outside;
    const char *component = name;
    size_t first_length = 0;
    for (const char *p = name;; p++) {
        if (*p != '\0' && !is_separator(*p))
            continue;
        size_t length = size_t(p - component);
        int32_t verdict = check_component(component, length, windows_rules != 0);
        if (verdict != kvu_name_ok)
            return verdict;
        if (component == name)
            first_length = length;
        if (*p == '\0')
            break;
        component = p + 1;
    }
    /* The loop above ends at the terminator; the name is one component when
     * the first one reaches it. */
    bool alone = name[first_length] == '\0';
    if (is_launcher_name(name, first_length, alone))
        return kvu_name_launcher_file;
    return kvu_name_ok;
}

const char *kvu_file_name_verdict_text(int32_t verdict) {
    switch (verdict) {
    case kvu_name_ok:
        return "an acceptable name";
    case kvu_name_outside:
        return "a name that could leave the game directory (empty, absolute, a drive, or an "
               "empty, \".\" or \"..\" component)";
    case kvu_name_forbidden_char:
        return "a character Windows forbids in names";
    case kvu_name_trailing:
        return "a name component that ends in a dot or a blank";
    case kvu_name_device:
        return "a Windows device name";
    case kvu_name_short_alias:
        return "a '~' and a digit, the form of a Windows short name";
    case kvu_name_launcher_file:
        return "one of the launcher's own files";
    default:
        return "an unsafe name";
    }
}
