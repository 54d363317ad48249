/*
 * kvu_check_file_name: one table of names with the verdict each must get
 * under Windows rules, covering every rule and the near misses that must
 * stay acceptable; under POSIX rules the Windows-only forms are plain names.
 */
#include "updater/file_name_check.h"

#include "platform/name_rules.h"

#include <gtest/gtest.h>

namespace {

struct name_case {
    const char *name;
    int32_t verdict;
};

const name_case CASES[] = {
    /* Ordinary game files, including near misses of every rule. */
    {"vellmora.exe", kvu_name_ok},
    {"data/levels/map 01.dat", kvu_name_ok},
    {"data\\textures\\stone.png", kvu_name_ok},
    {".hidden", kvu_name_ok},
    {"a..b", kvu_name_ok},
    {"console.txt", kvu_name_ok},
    {"CONFIG.ini", kvu_name_ok},
    {"com10", kvu_name_ok},
    {"lpt", kvu_name_ok},
    {"nul_sound.ogg", kvu_name_ok},
    {"auxiliary/x", kvu_name_ok},
    {"file~a.txt", kvu_name_ok},
    {"~1", kvu_name_short_alias},
    {"sub/update_manifest.lst", kvu_name_ok},
    {"data/tmp/x", kvu_name_ok},
    {"tmpfile", kvu_name_ok},
    {"vellmora-launcher.cfg", kvu_name_ok},
    {"caf\xc3\xa9.txt", kvu_name_ok},
    /* Leaving the game directory. */
    {"", kvu_name_outside},
    {"/etc/passwd", kvu_name_outside},
    {"\\windows\\x", kvu_name_outside},
    {"C:\\x", kvu_name_outside},
    {"c:x", kvu_name_outside},
    {"file.txt:stream", kvu_name_outside},
    {"../x", kvu_name_outside},
    {"a/../../x", kvu_name_outside},
    {"a\\..\\..\\x", kvu_name_outside},
    {"a/..", kvu_name_outside},
    {"./update_manifest.lst", kvu_name_outside},
    {"a//b", kvu_name_outside},
    {"a/", kvu_name_outside},
    /* Characters Windows forbids. */
    {"a<b", kvu_name_forbidden_char},
    {"a>b", kvu_name_forbidden_char},
    {"say\"hi\"", kvu_name_forbidden_char},
    {"a|b", kvu_name_forbidden_char},
    {"what?", kvu_name_forbidden_char},
    {"*.dat", kvu_name_forbidden_char},
    {"tab\there", kvu_name_forbidden_char},
    {"esc\x1b[2J", kvu_name_forbidden_char},
    {"line\rend", kvu_name_forbidden_char},
    /* Components Windows would strip. */
    {"name.", kvu_name_trailing},
    {"dir./file", kvu_name_trailing},
    {"...", kvu_name_trailing},
    {"name ", kvu_name_trailing},
    {"dir /file", kvu_name_trailing},
    /* Device names, any case, with or without extension, in any component. */
    {"CON", kvu_name_device},
    {"con", kvu_name_device},
    {"Con.txt", kvu_name_device},
    {"PRN.dat.bak", kvu_name_device},
    {"data/aux", kvu_name_device},
    {"NUL/x", kvu_name_device},
    {"nul .txt", kvu_name_device},
    {"COM0", kvu_name_device},
    {"com9.log", kvu_name_device},
    {"LPT1", kvu_name_device},
    {"lpt0.txt", kvu_name_device},
    {"COM\xc2\xb9", kvu_name_device},
    {"lpt\xc2\xb2.txt", kvu_name_device},
    {"COM\xb3", kvu_name_device},
    {"CONIN$", kvu_name_device},
    {"conout$.txt", kvu_name_device},
    /* 8.3 short names, which can alias any long name. */
    {"PROGRA~1", kvu_name_short_alias},
    {"UPDATE~1.LST", kvu_name_short_alias},
    {"data/TEXTUR~12/x.png", kvu_name_short_alias},
    /* The launcher's own files, in any case. */
    {"update_manifest.lst", kvu_name_launcher_file},
    {"Update_Manifest.LST", kvu_name_launcher_file},
    {"update_manifest.lst.new", kvu_name_launcher_file},
    {"update_exclude.lst", kvu_name_launcher_file},
    {"tmp", kvu_name_launcher_file},
    {"TMP/update.tmp", kvu_name_launcher_file},
    {"tmp\\update.tmp", kvu_name_launcher_file},
    {"tmp/anything/else", kvu_name_launcher_file},
    {"vlm_directory_lock.tmp", kvu_name_launcher_file},
    {"xx-rw-test.qqq", kvu_name_launcher_file},
    {"vellmora-launcher", kvu_name_launcher_file},
    {"VELLMORA-LAUNCHER.EXE", kvu_name_launcher_file},
};

} // namespace

TEST(FileNameCheck, EveryRuleAndItsNearMisses) {
    int32_t host_windows = platform_names_follow_windows_rules();
    for (const name_case &c : CASES) {
        EXPECT_EQ(kvu_check_file_name_as(c.name, 1), c.verdict) << "name: '" << c.name << "'";
        /* A form only Windows forbids is an ordinary name elsewhere. */
        int32_t posix = kvu_file_name_verdict_is_windows_only(c.verdict) ? kvu_name_ok : c.verdict;
        EXPECT_EQ(kvu_check_file_name_as(c.name, 0), posix) << "name: '" << c.name << "'";
        EXPECT_EQ(kvu_check_file_name(c.name), host_windows ? c.verdict : posix)
            << "name: '" << c.name << "'";
    }
    EXPECT_EQ(kvu_check_file_name(nullptr), kvu_name_outside);
    EXPECT_EQ(kvu_check_file_name_as(nullptr, 0), kvu_name_outside);
}
