// The scenario functions and what they share.
#pragma once

#include "tests/reliability/Host.h"

namespace rel {

// How long a scenario that runs for a time runs: shortMs in the short
// version, SOAK_SECONDS in the full one.
inline DWORD RunMs(DWORD shortMs) { return Opt().shortRun ? shortMs : Opt().soakSeconds * 1000; }

// The complete frames of a well-formed stream up to `cut`, as the bridge
// reads them (0x80 filler after a SYNC skipped).
Job CompleteFrames(const Bytes& stream, size_t cut);

void ScenarioCycles(Scenario& sc);
void ScenarioLargeJob(Scenario& sc);
void ScenarioCuts(Scenario& sc);
void ScenarioStopUnderLoad(Scenario& sc);
void ScenarioSoak(Scenario& sc);
void ScenarioMalformed(Scenario& sc);
void ScenarioEngineSendBlocks(Scenario& sc);
void ScenarioEngineReceiveExtra(Scenario& sc);
void ScenarioEngineEndless(Scenario& sc);
void ScenarioEngineSlowLoad(Scenario& sc);
void ScenarioEngineSlowInit(Scenario& sc);
void ScenarioEngineQuits(Scenario& sc);
void ScenarioForkedKill(Scenario& sc);
void ScenarioSquat(Scenario& sc);
void ScenarioConcurrency(Scenario& sc);
void ScenarioBadNames(Scenario& sc);
void ScenarioUnloadWithoutStop(Scenario& sc);
void ScenarioHostileClients(Scenario& sc);
void ScenarioModeSwitch(Scenario& sc);
void ScenarioForkedStrangers(Scenario& sc);

}  // namespace rel
