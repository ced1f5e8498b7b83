#include "front/ModeChoice.h"

#include "bridge/InProcessBridge.h"
#include "forked/RunDllGXClnRd.h"
#include "log/DbgLog.h"

static const wchar_t kTag[] = L"RunDllGXClnRd";

bool g_bOutOfProcess = false;

// A forked client that this process runs for the pipe keeps the pipe out of
// process until its stop, whatever ClientMode says meanwhile, and so does an
// in-process bridge that serves the pipe keep it in process; the setting
// still decides, and is cached, for everything else. The forked client itself
// always serves in process.
bool EntryRunsOutOfProcess(const wchar_t* pipeName) {
    if (g_bForkedInstance) return false;
    g_bOutOfProcess = ReadClientMode();
    if (!g_bOutOfProcess && ForkedClientRuns(pipeName)) {
        GX_INF(kTag, L"A forked client runs for '%s': it stays out of process until its stop.", pipeName);
        return true;
    }
    if (g_bOutOfProcess && InProcessBridgeServes(pipeName)) {
        GX_INF(kTag, L"The bridge runs in process for '%s': it stays in process until its stop.", pipeName);
        return false;
    }
    return g_bOutOfProcess;
}

bool StopRunsOutOfProcess(const wchar_t* pipeName) {
    if (g_bForkedInstance || InProcessBridgeServes(pipeName)) return false;
    return g_bOutOfProcess || ForkedClientRuns(pipeName);
}
