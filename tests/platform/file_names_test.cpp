/*
 * File names as players have them, through the platform's file calls: names
 * in Latin, Cyrillic and CJK scripts, a tree deeper than Windows's 260
 * characters, a name in a Windows code page, and (on Windows) a file held
 * open by another program while it is replaced. What the calls made is read
 * back with the system's own directory listing: on Windows FindFirstFileW,
 * whose names are the real UTF-16 names on the disk, converted to UTF-8 for
 * the comparison.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dirent.h>
#endif

#include "platform/console_output.h"
#include "platform/durable_file.h"
#include "platform/file_permissions.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "tests/common/test_util.h"

namespace {

#ifdef _WIN32
std::wstring wide(const std::string &utf8) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.c_str(), -1, nullptr, 0);
    std::wstring out(size_t(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.c_str(), -1, &out[0], n);
    out.resize(size_t(n > 0 ? n - 1 : 0));
    return out;
}

std::string utf8(const wchar_t *text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(size_t(n > 0 ? n - 1 : 0));
    return out;
}

/* The \\?\ form of a path, so the listing itself has no length limit. */
std::wstring long_form(const std::string &path) {
    std::wstring full(32768, L'\0');
    DWORD n = GetFullPathNameW(wide(path).c_str(), DWORD(full.size()), &full[0], nullptr);
    full.resize(n < full.size() ? n : 0);
    return L"\\\\?\\" + full;
}
#endif

/* The names in dir as the system lists them (UTF-8; POSIX: the bytes). */
std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> names;
#ifdef _WIN32
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((long_form(dir) + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do {
        std::string name = utf8(found.cFileName);
        if (name != "." && name != "..")
            names.insert(name);
    } while (FindNextFileW(h, &found));
    FindClose(h);
#else
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    closedir(d);
#endif
    return names;
}

/* Writes bytes to path through the platform's own creation. */
bool create_with(const std::string &path, const std::string &bytes) {
    FILE *f = platform_create_new_stream(path.c_str());
    if (f == nullptr)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

/* Reads path through the platform's own regular-file open. */
std::string read_with(const std::string &path) {
    FILE *f = nullptr;
    int64_t size = 0;
    if (platform_open_regular(path.c_str(), &f, &size) != PLATFORM_OPEN_REGULAR)
        return "<not opened>";
    std::string bytes(size_t(size), '\0');
    size_t got = fread(&bytes[0], 1, bytes.size(), f);
    fclose(f);
    bytes.resize(got);
    return bytes;
}

const struct script_case {
    const char *script;
    const char *directory;
    const char *file;
} scripts[] = {
    {"Latin",
     "Donn\xc3\xa9"
     "es",
     "\xc3\xa9"
     "clair.pak"},
    {"Cyrillic", "\xd0\x9a\xd0\xb0\xd1\x80\xd1\x82\xd1\x8b",
     "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0.dat"},
    {"CJK", "\xe5\x9c\xb0\xe5\x9b\xbe", "\xe5\x9f\x8e\xe5\xb8\x82.dat"},
};

/* Every file call the updater makes, on names in three scripts: the entries
 * on the disk carry exactly those names. */
TEST(FileNames, EveryCallKeepsLatinCyrillicAndCjkNames) {
    for (const script_case &c : scripts) {
        SCOPED_TRACE(c.script);
        temp_dir dir;
        std::string folder = dir.file(c.directory);
        std::string file = folder + "/" + c.file;
        std::string temporary = folder + "/" + c.file + ".new";
        ASSERT_EQ(platform_make_directory(folder.c_str(), 0700), PLATFORM_MKDIR_MADE);
        EXPECT_EQ(platform_lstat_kind(folder.c_str()), PLATFORM_ENTRY_DIRECTORY);
        ASSERT_TRUE(create_with(file, "old"));
        ASSERT_TRUE(create_with(temporary, "new bytes"));
        EXPECT_EQ(platform_file_size(temporary.c_str()), 9);
        EXPECT_EQ(platform_set_file_mode(temporary.c_str(), 0644), 1);
        int32_t mode = 0;
        EXPECT_EQ(platform_get_file_mode(temporary.c_str(), &mode), 1);
        int os_error = 0;
        ASSERT_EQ(platform_replace_file(temporary.c_str(), file.c_str(), &os_error), 1) << os_error;
        EXPECT_EQ(platform_sync_file(file.c_str(), &os_error), 1) << os_error;
        EXPECT_EQ(read_with(file), "new bytes");
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{c.directory});
        EXPECT_EQ(names_in(folder), std::set<std::string>{c.file});
        EXPECT_EQ(platform_file_exists(temporary.c_str()), 0);
        EXPECT_EQ(platform_remove_file(file.c_str(), &os_error), 1) << os_error;
        EXPECT_TRUE(names_in(folder).empty());
    }
}

/* A tree whose full path passes 260 characters (and 248, the directory
 * limit) at its deeper levels: made, written, replaced, read and removed. */
TEST(FileNames, TreesPastTwoHundredSixtyCharactersWork) {
    temp_dir dir;
    std::string path = dir.path;
    const std::string part(60, 'd');
    for (int level = 0; level < 5; level++) {
        path += "/" + part + std::to_string(level);
        ASSERT_EQ(platform_make_directory(path.c_str(), 0700), PLATFORM_MKDIR_MADE) << level;
    }
    /* The CJK characters count one each in Windows's limit. */
    std::string file = path + "/\xe5\x9c\xb0\xe5\x9b\xbe-" + std::string(40, 'f') + ".dat";
    ASSERT_GT(file.size(), 330u);
    ASSERT_TRUE(create_with(file + ".tmp", "deep"));
    int os_error = 0;
    ASSERT_EQ(platform_replace_file((file + ".tmp").c_str(), file.c_str(), &os_error), 1)
        << os_error;
    EXPECT_EQ(platform_sync_file(file.c_str(), &os_error), 1) << os_error;
    EXPECT_EQ(platform_lstat_kind(file.c_str()), PLATFORM_ENTRY_REGULAR);
    EXPECT_EQ(platform_file_size(file.c_str()), 4);
    EXPECT_EQ(read_with(file), "deep");
    EXPECT_EQ(names_in(path),
              std::set<std::string>{"\xe5\x9c\xb0\xe5\x9b\xbe-" + std::string(40, 'f') + ".dat"});
    EXPECT_EQ(platform_remove_file(file.c_str(), &os_error), 1) << os_error;
    EXPECT_EQ(platform_file_exists(file.c_str()), 0);
}

/* A name that is not UTF-8 keeps the meaning it had: Windows reads it in
 * the system code page (as the ANSI calls did), POSIX uses its bytes. */
TEST(FileNames, ANameNotInUtf8KeepsItsOldMeaning) {
    temp_dir dir;
    const std::string cp1252 = "Donn\xe9"
                               "es.pak"; /* "Données.pak" in code page 1252 */
    ASSERT_TRUE(create_with(dir.file(cp1252), "x"));
    EXPECT_EQ(read_with(dir.file(cp1252)), "x");
#ifdef _WIN32
    wchar_t expected[64];
    int n = MultiByteToWideChar(CP_ACP, 0, cp1252.c_str(), -1, expected, 64);
    ASSERT_GT(n, 0);
    EXPECT_EQ(names_in(dir.path), std::set<std::string>{utf8(expected)});
    if (GetACP() == 1252) {
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"Donn\xc3\xa9"
                                                            "es.pak"});
    }
#else
    EXPECT_EQ(names_in(dir.path), std::set<std::string>{cp1252});
#endif
}

#ifdef _WIN32
/* Another program's handle on path, without delete sharing: what a game or
 * a scanner that has the file open holds. */
HANDLE hold(const std::string &path) {
    return CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

/* A scanner's short hold is waited out: the replace succeeds once it ends. */
TEST(FileNamesWindows, AReplaceWaitsOutAShortHold) {
    temp_dir dir;
    std::string file = dir.file("\xe5\x9c\xb0\xe5\x9b\xbe.dat"), temporary = file + ".new";
    ASSERT_TRUE(create_with(file, "old"));
    ASSERT_TRUE(create_with(temporary, "new"));
    HANDLE h = hold(file);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::thread scanner([h] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        CloseHandle(h);
    });
    auto start = std::chrono::steady_clock::now();
    int os_error = 0;
    int placed = platform_replace_file(temporary.c_str(), file.c_str(), &os_error);
    auto waited = std::chrono::steady_clock::now() - start;
    scanner.join();
    EXPECT_EQ(placed, 1) << os_error;
    EXPECT_GE(waited, std::chrono::milliseconds(300)); /* it did meet the hold */
    EXPECT_EQ(read_with(file), "new");
}

/* A hold that lasts: the replace gives up after its retries, reports the
 * file as in use, and leaves both files as they were. */
TEST(FileNamesWindows, AFileHeldOpenIsReportedAsInUse) {
    temp_dir dir;
    std::string file = dir.file("Donn\xc3\xa9"
                                "es.pak"),
                temporary = file + ".new";
    ASSERT_TRUE(create_with(file, "old"));
    ASSERT_TRUE(create_with(temporary, "new"));
    HANDLE h = hold(file);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto start = std::chrono::steady_clock::now();
    int os_error = 0;
    int placed = platform_replace_file(temporary.c_str(), file.c_str(), &os_error);
    auto waited = std::chrono::steady_clock::now() - start;
    CloseHandle(h);
    EXPECT_EQ(placed, 0);
    EXPECT_EQ(platform_error_is_in_use(os_error), 1) << os_error;
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_EQ(read_with(file), "old");
    EXPECT_EQ(read_with(temporary), "new");
    EXPECT_EQ(platform_error_is_in_use(int(ERROR_ACCESS_DENIED)), 0);
}

/* The console shows UTF-8 while the run lasts and gets its code page back.
 * A test run has no console of its own (its output is a pipe): it makes
 * one, in a legacy code page as a player's console starts. */
TEST(FileNamesWindows, TheConsoleShowsUtf8ForTheRunAndIsGivenBack) {
    bool made = GetConsoleOutputCP() == 0 && AllocConsole();
    if (GetConsoleOutputCP() == 0)
        GTEST_SKIP() << "no console could be made";
    ASSERT_TRUE(SetConsoleOutputCP(850));
    platform_console_output_begin();
    EXPECT_EQ(GetConsoleOutputCP(), UINT(CP_UTF8));
    platform_console_output_end();
    EXPECT_EQ(GetConsoleOutputCP(), 850u);
    if (made)
        FreeConsole();
}
#endif

} // namespace
