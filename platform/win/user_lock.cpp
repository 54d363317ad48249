/*
 * The per-user lock on Windows: the named mutex of the lock's name, created
 * with initial ownership. When it exists already another launcher of this
 * logon session holds it. The handle is not inheritable, and the system
 * drops the mutex when its last holder ends.
 */
#include <windows.h>

#include <cstring>

#include "platform/user_lock.h"
#include "platform/win/wide_name.h"

int platform_user_lock_take(const char *name, platform_lock_handle *handle) {
    *handle = PLATFORM_NO_LOCK;
    if (name == nullptr || name[0] == '\0' || strchr(name, '\\') != nullptr)
        return PLATFORM_LOCK_NO_PLACE;
    std::wstring wide_name;
    if (!platform_wide_text(name, &wide_name))
        return PLATFORM_LOCK_NO_PLACE;
    HANDLE mutex = CreateMutexW(nullptr, TRUE, wide_name.c_str());
    /* A mutex that cannot be made counts as one another launcher holds. */
    if (mutex == nullptr)
        return PLATFORM_LOCK_BUSY;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return PLATFORM_LOCK_BUSY;
    }
    *handle = reinterpret_cast<platform_lock_handle>(mutex);
    return PLATFORM_LOCK_TAKEN;
}

void platform_user_lock_release(platform_lock_handle handle) {
    if (handle == PLATFORM_NO_LOCK)
        return;
    HANDLE mutex = reinterpret_cast<HANDLE>(handle);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

int platform_user_lock_directory(char *buffer, size_t size) {
    if (size > 0)
        buffer[0] = '\0';
    return 0;
}
