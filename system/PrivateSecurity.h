// Security attributes for the named objects the library creates (the pipe,
// the start and stop mutexes, the ready event): a DACL of its own that grants
// full access to the account the process runs under (its token user), to
// LocalSystem and to the Administrators group, and to nobody else. The
// default descriptor may let other users open the object; a process of
// another user could then hold, signal or serve it. The handle is not
// inheritable: nothing hands these objects to another process by inheritance,
// and a child that the host starts meanwhile would otherwise keep them (a pipe
// instance, and the channel with it) alive after the stop.
#pragma once

#include <windows.h>

class CPrivateSecurity {
public:
    // accessMask: the access each of the three accounts is granted (e.g.
    // FILE_ALL_ACCESS for a pipe, MUTEX_ALL_ACCESS for a mutex).
    explicit CPrivateSecurity(DWORD accessMask);
    CPrivateSecurity(const CPrivateSecurity&) = delete;
    CPrivateSecurity& operator=(const CPrivateSecurity&) = delete;

    // False when the descriptor could not be built; the reason is the last
    // error the failed step left (ERROR_ACCESS_DENIED when it left none).
    bool IsReady() const { return m_bReady; }
    DWORD Error() const { return m_dwError; }
    SECURITY_ATTRIBUTES* Get() { return &m_Attributes; }

private:
    bool Build(DWORD accessMask);

    // TOKEN_USER with its SID; an ACL header plus three ACEs of at most
    // SECURITY_MAX_SID_SIZE each. DWORD arrays keep the structures aligned.
    DWORD m_TokenUser[(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE) / sizeof(DWORD) + 1];
    DWORD m_SystemSid[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
    DWORD m_AdminsSid[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
    DWORD m_Acl[(sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)) / sizeof(DWORD)];
    SECURITY_DESCRIPTOR m_Descriptor;
    SECURITY_ATTRIBUTES m_Attributes;
    bool m_bReady;
    DWORD m_dwError;
};
