// The table of scenarios, in the order a full run takes them. The CMake list
// in CMakeLists.txt registers each one with ctest under the same name.
#include "tests/reliability/Scenarios.h"

namespace rel {

const std::vector<ScenarioEntry>& AllScenarios() {
    static const std::vector<ScenarioEntry> table = {
        {"cycles", "OPEN/data/CLOSE cycles over many connections, some dropped without handshake", ScenarioCycles},
        {"large-job", "a 64 MiB job in chunks of 1..65536 bytes, frames of 0..32767 bytes", ScenarioLargeJob},
        {"cuts", "disconnects at every kind of cut point, each followed by an exact job", ScenarioCuts},
        {"stop-under-load", "GXClientStop while the host writes at full speed and while output fills the pipe",
         ScenarioStopUnderLoad},
        {"soak", "cycles of entry, job, SYNC and stop in one process", ScenarioSoak},
        {"malformed", "seeded malformed streams, then SYNC, a clean job and the stop", ScenarioMalformed},
        {"engine-send-blocks", "SendDLL blocks within and past the stop's limit", ScenarioEngineSendBlocks},
        {"engine-receive-extra", "ReceiveDLL reports more than it copied", ScenarioEngineReceiveExtra},
        {"engine-endless", "ReceiveDLL never runs dry", ScenarioEngineEndless},
        {"engine-slow-load", "the engine takes 2 s and 12 s to load", ScenarioEngineSlowLoad},
        {"engine-slow-init", "InitializeDLL takes longer than the entry waits", ScenarioEngineSlowInit},
        {"engine-quits", "the engine quits its own message loop at every OPEN", ScenarioEngineQuits},
        {"forked-kill", "the rundll32 child killed while serving", ScenarioForkedKill},
        {"squat", "another process owns the pipe name first, or tries after", ScenarioSquat},
        {"concurrency", "two host threads call entry and stop in loops, a third connects", ScenarioConcurrency},
        {"bad-names", "empty, prefix-less, file, long, remote and NULL pipe names", ScenarioBadNames},
        {"unload-without-stop", "FreeLibrary while the bridge serves or listens", ScenarioUnloadWithoutStop},
        {"hostile-clients", "a silent client, a stalled frame, a connection storm", ScenarioHostileClients},
        {"mode-switch", "ClientMode changes from 0 to 1 while the in-process bridge runs", ScenarioModeSwitch},
        {"forked-strangers", "other processes serve the pipe name or hold the forked mode's mutexes",
         ScenarioForkedStrangers},
    };
    return table;
}

}  // namespace rel
