/*
 * Private files (platform/private_file.h): a file platform_create_private
 * makes is private; one that someone else may write is found (POSIX: a
 * group or other write bit; Windows: an entry of the access list granting
 * Everyone write, or no access list at all); an existing entry, a link
 * included, is never replaced.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/file_system.h"
#include "platform/private_file.h"
#include "tests/common/test_util.h"

namespace {

// Opens the path afresh on each call, so the answer shows the file's permissions at that moment.
platform_privacy privacy_of(const std::string &path) {
    FILE *f = platform_open_regular_stream(path.c_str());
    EXPECT_NE(f, nullptr) << path;
    // EXPECT_NE only records the failure and carries on, and ASSERT_NE cannot be used in a
    // function that returns a value, so the null stream has to be caught here.
    if (f == nullptr)
        return PLATFORM_PRIVACY_UNKNOWN;
    platform_privacy privacy = platform_stream_privacy(f);
    fclose(f);
    return privacy;
}

void make_private(const std::string &path, const std::string &bytes) {
    int error = 0;
    FILE *f = platform_create_private(path.c_str(), &error);
    ASSERT_NE(f, nullptr) << "error " << error;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    // Buffered bytes may be written only at the close, so a failed write can first show up here.
    ASSERT_EQ(fclose(f), 0);
}

#ifdef _WIN32
/* Adds an entry letting Everyone write path, or (no_list) takes its access list away. */
bool open_to_others(const std::string &path, bool no_list) {
    std::wstring name(path.begin(), path.end()); /* the test's temporary paths are ASCII */
    // READ_CONTROL is needed to read the access list and WRITE_DAC to set it; the file's data is
    // not touched.
    HANDLE h = CreateFileW(name.c_str(), READ_CONTROL | WRITE_DAC,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // old_list points into the memory of descriptor. It must not be freed by itself, and
    // descriptor has to live until the lists have been merged.
    PACL old_list = nullptr, new_list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    bool ok = GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &old_list, nullptr, &descriptor) == ERROR_SUCCESS;
    unsigned char everyone[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof everyone;
    if (ok && !no_list) {
        ok = CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size);
        EXPLICIT_ACCESSW access = {};
        access.grfAccessPermissions = FILE_GENERIC_WRITE;
        // GRANT_ACCESS merges the new entry with those in old_list, so the owner's own access
        // stays.
        access.grfAccessMode = GRANT_ACCESS;
        access.grfInheritance = NO_INHERITANCE;
        access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
        ok = ok && SetEntriesInAclW(1, &access, old_list, &new_list) == ERROR_SUCCESS;
    }
    // With no_list, new_list is still null here. Setting a null list leaves the file with no
    // access list, which Windows treats as full access for everyone; an empty list would deny
    // everyone instead.
    ok = ok && SetSecurityInfo(h, SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, new_list, nullptr) == ERROR_SUCCESS;
    // LocalFree accepts null, so this one way out serves the failed steps as well.
    LocalFree(new_list);
    LocalFree(descriptor);
    CloseHandle(h);
    return ok;
}
#else
bool open_to_others(const std::string &path, bool no_list) {
    // 0620 adds only the group write bit, while 0666 lets both group and others write, so either
    // kind of bit is tried.
    return chmod(path.c_str(), no_list ? 0666 : 0620) == 0;
}
#endif

TEST(PrivateFile, MadePrivateAndFoundOpenOnceOthersMayWrite) {
    for (bool no_list : {false, true}) {
        SCOPED_TRACE(no_list ? "no access list (POSIX: 0666)" : "Everyone may write (POSIX: 0620)");
        temp_dir d;
        const std::string path = d.file("state");
        make_private(path, "remembered");
        EXPECT_EQ(read_file(path), "remembered");
        EXPECT_EQ(privacy_of(path), PLATFORM_PRIVACY_PRIVATE);
#ifndef _WIN32
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
        ASSERT_TRUE(open_to_others(path, no_list));
        // The same file was private a moment ago and only its permissions have changed, so the new
        // answer can come from nothing else.
        EXPECT_EQ(privacy_of(path), PLATFORM_PRIVACY_OTHERS_WRITE);
        EXPECT_STREQ(platform_privacy_text(PLATFORM_PRIVACY_OTHERS_WRITE),
                     "writable by other users");
    }
}

TEST(PrivateFile, NeverReplacesAnExistingEntry) {
    temp_dir d;
    const std::string path = d.file("key.pem");
    write_file(path, "someone else's");
    int error = 0;
    EXPECT_EQ(platform_create_private(path.c_str(), &error), nullptr);
    EXPECT_NE(error, 0);
    EXPECT_EQ(read_file(path), "someone else's");
#ifndef _WIN32
    const std::string target = d.file("target");
    write_file(target, "outside");
    ASSERT_EQ(symlink(target.c_str(), d.file("link").c_str()), 0);
    // The link's target exists and could be written, so a create that followed the link would
    // empty it; the bytes read next show that it did not.
    EXPECT_EQ(platform_create_private(d.file("link").c_str(), &error), nullptr);
    EXPECT_EQ(read_file(target), "outside");
#endif
}

} // namespace
