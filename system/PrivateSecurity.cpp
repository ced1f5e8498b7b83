#include "system/PrivateSecurity.h"

#include <initializer_list>

#include "system/WinHandle.h"

CPrivateSecurity::CPrivateSecurity(DWORD accessMask) : m_bReady(false), m_dwError(0) {
    m_Attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
    m_Attributes.lpSecurityDescriptor = &m_Descriptor;
    m_Attributes.bInheritHandle = FALSE;
    m_bReady = Build(accessMask);
    if (!m_bReady) {
        m_dwError = GetLastError();
        if (m_dwError == 0) m_dwError = ERROR_ACCESS_DENIED;
    }
}

bool CPrivateSecurity::Build(DWORD accessMask) {
    HANDLE hRaw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hRaw)) return false;
    CKernelHandle hToken(hRaw);
    DWORD cb = 0;
    if (!GetTokenInformation(hToken.Get(), TokenUser, m_TokenUser, sizeof m_TokenUser, &cb)) return false;
    PSID pUser = reinterpret_cast<TOKEN_USER*>(m_TokenUser)->User.Sid;

    DWORD cbSystem = sizeof m_SystemSid;
    DWORD cbAdmins = sizeof m_AdminsSid;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, m_SystemSid, &cbSystem)) return false;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, m_AdminsSid, &cbAdmins)) return false;

    PACL pAcl = reinterpret_cast<PACL>(m_Acl);
    if (!InitializeAcl(pAcl, sizeof m_Acl, ACL_REVISION)) return false;
    for (PSID sid : {pUser, static_cast<PSID>(m_SystemSid), static_cast<PSID>(m_AdminsSid)}) {
        if (!AddAccessAllowedAce(pAcl, ACL_REVISION, accessMask, sid)) return false;
    }
    if (!InitializeSecurityDescriptor(&m_Descriptor, SECURITY_DESCRIPTOR_REVISION)) return false;
    if (!SetSecurityDescriptorDacl(&m_Descriptor, TRUE, pAcl, FALSE)) return false;
    return SetSecurityDescriptorControl(&m_Descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED) != FALSE;
}
