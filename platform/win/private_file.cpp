/*
 * Windows side of private_file.h: a security descriptor given at creation
 * (owner and a protected access list), and the open handle's owner and
 * access list read back with GetSecurityInfo.
 */
#include "platform/private_file.h"

#include <windows.h>
#include <aclapi.h>

#include <fcntl.h>
#include <io.h>

#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/win/wide_name.h"

namespace {

/* Rights that change the file's bytes, its metadata or who may do so. */
const DWORD write_rights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                           FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                           GENERIC_ALL | MAXIMUM_ALLOWED;

/* The SIDs a private file may grant: the calling user, SYSTEM, Administrators. */
struct trusted_sids {
    std::vector<unsigned char> user_buffer; /* TOKEN_USER, which holds the user's SID */
    // Points into user_buffer, so it holds only while that buffer is neither resized nor
    // destroyed; a copy of the struct would still point into the original's buffer.
    PSID user = nullptr;
    unsigned char system[SECURITY_MAX_SID_SIZE];
    unsigned char administrators[SECURITY_MAX_SID_SIZE];

    /* 1 when all three are known; else 0 with GetLastError set. */
    int load() {
        HANDLE token;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return 0;
        DWORD size = 0;
        // Called without a buffer, this fails but reports the size needed, which varies with the
        // length of the user's SID.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        int ok = size >= sizeof(TOKEN_USER);
        if (ok) {
            user_buffer.resize(size);
            ok = GetTokenInformation(token, TokenUser, user_buffer.data(), size, &size);
        }
        // Read before CloseHandle, which may replace it; SetLastError puts it back for the caller.
        DWORD error = GetLastError();
        CloseHandle(token);
        if (!ok) {
            SetLastError(error != 0 ? error : ERROR_INVALID_DATA);
            return 0;
        }
        user = reinterpret_cast<TOKEN_USER *>(user_buffer.data())->User.Sid;
        // In and out values: the room in each array going in, the SID's length coming out.
        DWORD system_size = sizeof system, administrators_size = sizeof administrators;
        return CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size) &&
               CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators,
                                  &administrators_size);
    }
    // Needs a load() that returned 1, since before that the SIDs are not filled in.
    bool may_write(PSID sid) const {
        return EqualSid(sid, user) || EqualSid(sid, PSID(system)) ||
               EqualSid(sid, PSID(administrators));
    }
};

} // namespace

// Creates a file that must not exist yet and returns a binary, write-only stream that the caller
// closes, or null with the error reported. The access list goes in with the creation itself, so
// the file never exists with the folder's inherited rights.
FILE *platform_create_private(const char *path, int *os_error) {
    trusted_sids sids;
    std::wstring name;
    if (!sids.load() || !platform_wide_path(path, &name)) {
        platform_set_error(os_error, int(GetLastError()));
        return nullptr;
    }
    /* Three entries granting everything; the list is built in place. */
    PSID granted[] = {sids.user, PSID(sids.system), PSID(sids.administrators)};
    // ACCESS_ALLOWED_ACE already counts the first DWORD of its SID, hence the subtraction. With
    // SIDs of 28, 12 and 16 bytes the entries take 36, 20 and 24, and with the 8-byte header the
    // list takes 88.
    DWORD acl_size = sizeof(ACL);
    for (PSID sid : granted)
        acl_size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
    std::vector<unsigned char> acl_buffer(acl_size);
    PACL acl = reinterpret_cast<PACL>(acl_buffer.data());
    SECURITY_DESCRIPTOR descriptor;
    int ok = InitializeAcl(acl, acl_size, ACL_REVISION);
    // Once ok is 0 no further call runs, so GetLastError still belongs to the step that failed.
    for (PSID sid : granted)
        ok = ok && AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid);
    // The descriptor stores pointers to the list and the user's SID, so acl_buffer and sids must
    // outlive CreateFileW. SE_DACL_PROTECTED keeps the folder's inheritable entries out.
    ok = ok && InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorOwner(&descriptor, sids.user, FALSE) &&
         SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) &&
         SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    if (!ok) {
        platform_set_error(os_error, int(GetLastError()));
        return nullptr;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    // CREATE_NEW matters because the system ignores the given descriptor when it opens an existing
    // file. Others may read while the stream is open, but not write or delete.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        platform_set_error(os_error, int(GetLastError()));
        return nullptr;
    }
    // Ownership moves outward: fd takes over h, then the stream takes over fd. After a failure
    // only the outermost owner is closed, as closing fd closes h too.
    int fd = _open_osfhandle(intptr_t(h), _O_WRONLY | _O_BINARY);
    FILE *stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (stream == nullptr) {
        platform_set_error(os_error, int(ERROR_NOT_ENOUGH_MEMORY));
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(h);
        // Comes after the close, because the handle does not share deletion and would make this
        // fail.
        DeleteFileW(name.c_str());
    }
    return stream;
}

// Judges the open file, not a path, so a rename in between cannot change which file is meant. The
// handle still belongs to the stream and is not closed here.
platform_privacy platform_stream_privacy(FILE *stream, int *os_error) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    trusted_sids sids;
    if (h == INVALID_HANDLE_VALUE || !sids.load()) {
        platform_set_error(os_error,
                           int(h == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : GetLastError()));
        return PLATFORM_PRIVACY_UNKNOWN;
    }
    // owner and acl will point into descriptor, so only that is freed, after the last use of both.
    PSID owner = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD result =
        GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &acl, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) {
        platform_set_error(os_error, int(result));
        return PLATFORM_PRIVACY_UNKNOWN;
    }
    platform_privacy privacy = PLATFORM_PRIVACY_PRIVATE;
    // Ownership comes first because an owner can normally rewrite the list whatever it says. Only
    // the user counts here: a file owned by Administrators gives NOT_OWNER.
    if (owner == nullptr || !EqualSid(owner, sids.user)) {
        privacy = PLATFORM_PRIVACY_NOT_OWNER;
    } else if (acl == nullptr) {
        privacy = PLATFORM_PRIVACY_OTHERS_WRITE; /* no list: everyone may do everything */
    } else {
        // Stops at the first entry that settles the answer. An empty list grants nothing and stays
        // PRIVATE, unlike a null one.
        for (DWORD i = 0; i < acl->AceCount && privacy == PLATFORM_PRIVACY_PRIVATE; i++) {
            void *entry = nullptr;
            if (!GetAce(acl, i, &entry)) {
                privacy = PLATFORM_PRIVACY_OTHERS_WRITE;
                break;
            }
            const ACE_HEADER *header = static_cast<const ACE_HEADER *>(entry);
            if ((header->AceFlags & INHERIT_ONLY_ACE) != 0)
                continue; /* applies only to what a folder's children inherit */
            switch (header->AceType) {
            case ACCESS_DENIED_ACE_TYPE:
            case ACCESS_DENIED_OBJECT_ACE_TYPE:
            case ACCESS_DENIED_CALLBACK_ACE_TYPE:
            case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
                continue; /* takes rights away, grants none */
            case ACCESS_ALLOWED_ACE_TYPE: {
                const ACCESS_ALLOWED_ACE *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(entry);
                PSID sid = PSID(const_cast<DWORD *>(&allowed->SidStart));
                // Reading by others is allowed: FILE_GENERIC_READ (0x120089) shares no bit with
                // write_rights, while FILE_GENERIC_WRITE (0x120116) does and passes only for the
                // three SIDs.
                if ((allowed->Mask & write_rights) != 0 && !sids.may_write(sid))
                    privacy = PLATFORM_PRIVACY_OTHERS_WRITE;
                break;
            }
            default:
                /* Conditional and object entries may grant anyone anything. */
                privacy = PLATFORM_PRIVACY_OTHERS_WRITE;
            }
        }
    }
    LocalFree(descriptor);
    return privacy;
}
