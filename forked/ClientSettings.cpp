// The client-mode settings: ClientMode (run the bridge in a forked client)
// and ClientWOW64 (start the forked client from the "ClientWOW64" subfolder),
// REG_DWORD values below HKEY_LOCAL_MACHINE, read anew on every call.
#include "forked/ClientSettings.h"

#include <string.h>

#include "log/DbgLog.h"
#include "system/RegKey.h"
#include "system/RegValue.h"

static const wchar_t kTag[] = L"RunDllGXClnRd";

const wchar_t* g_pszClientKeyPath = kClientKeyPath;

// The number of a REG_DWORD value. A value counts only with at least four
// bytes of data: a shorter REG_DWORD is malformed and reads like an absent one,
// and nothing beyond the data that the registry returned is touched.
static bool DwordOf(const CRegValue& value, DWORD& number) {
    if (value.GetSize() == 0 || value.GetType() != REG_DWORD) return false;
    if (value.GetSize() < sizeof(DWORD) || value.GetData() == nullptr) return false;
    memcpy(&number, value.GetData(), sizeof number);
    return true;
}

bool ReadClientMode() {
    bool outOfProcess = false;
    {
        CRegKey key(g_pszClientKeyPath);
        if (key.Open()) {
            CRegValue value(key.GetHandle(), L"ClientMode");
            DWORD number = 0;
            if (value.GetKey() != nullptr && value.Query() && DwordOf(value, number) && number == 1) {
                GX_INF(kTag, L"ClientMode override: 0x%08x", number);
                outOfProcess = true;
            }
        }  // the value borrows the key's handle: it goes first
    }
    if (!outOfProcess) GX_INF(kTag, L"ClientMode is set to default");
    return outOfProcess;
}

bool ReadClientWOW64() {
    bool wow64 = false;
    {
        CRegKey key(g_pszClientKeyPath);
        if (key.Open()) {
            CRegValue value(key.GetHandle(), L"ClientWOW64");
            if (value.GetKey() != nullptr && value.Query()) {
                DWORD number = 0;
                if (!DwordOf(value, number)) number = 0;
                GX_INF(kTag, L"ClientWOW64: 0x%08x", number);
                if (number == 1) {
                    GX_INF(kTag, L"Using client architecture 64-bit.");
                    wow64 = true;
                }
            }
        }
    }
    if (!wow64) GX_INF(kTag, L"Using default client architecture.");
    return wow64;
}
