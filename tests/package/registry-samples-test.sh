#!/usr/bin/env bash
# The sample .reg files of the ZIP, imported with regedit as an administrator
# would: each sets or removes exactly the values it says.
. "$(dirname "$0")/common.sh"
key='HKLM\Software\Galvex\GXClnRD'
t="$pkgtest/reg-test"
rm -rf "$t"
mkdir -p "$t"
unzip -q -j "$zip" "$name/registry/*" -d "$t"
w reg query "$key" >/dev/null && had_key=1 || had_key=0
[ -z "$(w reg query "$key" | grep -E 'DebugLevel|DebugFile|ClientMode')" ] ||
  { echo "FAIL: $key holds settings before the test"; exit 1; }
values() { w reg query "$key" | grep -E 'REG_' | sed 's/^ *//; s/  */ /g' | LC_ALL=C sort | tr '\n' ';'; }
import() { w regedit /s "$(winpath "$t/$1")"; }

import logging-on.reg
[ "$(values)" = 'DebugFile REG_SZ C:\Windows\Temp\GXClnRD.log;DebugLevel REG_DWORD 0x1;' ] &&
  ok "logging-on.reg" || fail "logging-on.reg gave: $(values)"
import forked-on.reg
[ "$(values)" = 'ClientMode REG_DWORD 0x1;DebugFile REG_SZ C:\Windows\Temp\GXClnRD.log;DebugLevel REG_DWORD 0x1;' ] &&
  ok "forked-on.reg" || fail "forked-on.reg gave: $(values)"
import logging-off.reg
[ "$(values)" = 'ClientMode REG_DWORD 0x1;' ] && ok "logging-off.reg" || fail "logging-off.reg left: $(values)"
import forked-off.reg
[ "$(values)" = '' ] && ok "forked-off.reg" || fail "forked-off.reg left: $(values)"
w reg delete "$key" /v DebugLevel /f; w reg delete "$key" /v DebugFile /f; w reg delete "$key" /v ClientMode /f
[ $had_key -eq 0 ] && w reg delete "$key" /f
rm -rf "$t"
finish
