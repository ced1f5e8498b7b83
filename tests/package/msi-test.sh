#!/usr/bin/env bash
# The MSI under Wine's msiexec, as an administrator would use it:
#  1. installed without properties: files under Program Files\Galvex\GXClnRD,
#     no symbols (optional feature), no registry value, the log folder
#     C:\ProgramData\Galvex; a deleted file repaired; removed again, nothing
#     left;
#  2. installed with the symbols and DEBUGLEVEL/DEBUGFILE: the values are
#     there, and a print job through the installed, signed DLL (in process)
#     reaches the engine byte for byte and is logged;
#  3. the next version installed over it with CLIENTMODE=1: the DLL is
#     replaced (its version resource says so), one product is registered, the
#     symbols stay; installing the older version again is refused; a print job
#     through a forked client of the installed DLL arrives byte for byte;
#  4. uninstalled: no file, registry value, key or installer record is left;
#  5. installed into a folder of the administrator's choice (INSTALLDIR), then
#     upgraded without naming it again: one copy, the new version, in that
#     folder; uninstalled without naming it: nothing left there either.
# The test engine GXClnt.dll is registered in SharedDlls, as a product that
# installs the engine elsewhere would register it, and unregistered at the end.
#   GX_BUILD=... GX_SOURCE=... msi-test.sh NEXT_VERSION
. "$(dirname "$0")/common.sh"
next_version=${1:?next version}
msi_next="$out/GXClnRD-$next_version-win64.msi"
[ -f "$msi" ] && [ -f "$msi_next" ] || { echo "FAIL: the fixture's MSIs are missing"; exit 1; }

dir="$WINEPREFIX/drive_c/Program Files/Galvex/GXClnRD"
wdir='C:\Program Files\Galvex\GXClnRD'
custom="$WINEPREFIX/drive_c/GxCustom/Print Bridge"
wcustom='C:\GxCustom\Print Bridge'
remembered='HKLM\Software\Galvex\Installer\GXClnRD'
logdir="$WINEPREFIX/drive_c/ProgramData/Galvex"
key='HKLM\Software\Galvex\GXClnRD'
shared='HKLM\Software\Microsoft\Windows\CurrentVersion\SharedDlls'
engine="$(winpath "$GX_BUILD/bin/GXClnt.dll")"
t="$pkgtest/msi-test"
rm -rf "$t"
mkdir -p "$t"

product_code() { msiinfo export "$1" Property | sed -n 's/^ProductCode\t{\(.*\)}\r\?$/\1/p'; }
# The registry form of a GUID in the installer's keys.
packed() {
  local g=${1//-/} r="" i
  for i in 7 6 5 4 3 2 1 0; do r+=${g:$i:1}; done
  for i in 11 10 9 8 15 14 13 12; do r+=${g:$i:1}; done
  for i in 16 18 20 22 24 26 28 30; do r+=${g:$((i + 1)):1}${g:$i:1}; done
  echo "$r"
}
pc1=$(product_code "$msi")
pc2=$(product_code "$msi_next")
upgrade=$(msiinfo export "$msi" Property | sed -n 's/^UpgradeCode\t{\(.*\)}\r\?$/\1/p')
[ -n "$pc1" ] && [ -n "$pc2" ] && [ "$pc1" != "$pc2" ] || { echo "FAIL: product codes '$pc1' '$pc2'"; exit 1; }

msiexec() { w msiexec "$@"; }
# The values of the settings key (an empty key counts as none: Wine's
# msiexec removes a key it emptied, also one that existed before).
settings() { w reg query "$key" | grep 'REG_'; }
key_exists() { w reg query "$key" >/dev/null; }
installed_products() {
  for pc in "$pc1" "$pc2"; do
    w reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{$pc}" >/dev/null && echo "$pc"
  done
}
# Everything of ours in the machine's registry and file system.
leftovers() {
  local e="$t/hklm.reg"
  w regedit /e "$(winpath "$e")" 'HKEY_LOCAL_MACHINE\Software'
  iconv -f utf-16 -t utf-8 "$e" | tr -d '\r' |
    grep -n -iE "$(packed "$pc1")|$(packed "$pc2")|$(packed "$upgrade")|Program Files\\\\\\\\Galvex|GxCustom|Galvex\\\\Installer"
  [ -e "$WINEPREFIX/drive_c/Program Files/Galvex" ] && echo "folder Program Files\\Galvex exists"
  [ -n "$(ls -A "$custom" 2>/dev/null)" ] && echo "files in $wcustom: $(ls "$custom" | tr '\n' ' ')"
  [ -e "$logdir" ] && echo "folder C:\\ProgramData\\Galvex exists"
  ls "$WINEPREFIX/drive_c/windows/Installer" 2>/dev/null | sed 's/^/installer cache: /'
}

# Back to a clean prefix after a failure, so that no later run or suite finds
# the settings or the installation of this one.
cleanup() {
  for m in "$msi_next" "$msi"; do msiexec /x "$(winpath "$m")" /qn; done
  w reg delete "$shared" /v "$engine" /f
  rmdir "$WINEPREFIX/drive_c/Program Files/Galvex/GXClnRD" "$WINEPREFIX/drive_c/Program Files/Galvex" 2>/dev/null
  rm -rf "$WINEPREFIX/drive_c/GxCustom"
}
trap cleanup EXIT

# A run that failed half-way may have left an installation behind.
[ -n "$(leftovers)" ] && cleanup
before_settings=$(settings)
key_exists && key_before=1 || key_before=0
if [ -n "$(leftovers)" ]; then
  echo "FAIL: the prefix is not clean before the test:"; leftovers; exit 1
fi

echo "== 1. install $version without properties"
msiexec /i "$(winpath "$msi")" /qn; rc=$?
[ $rc -eq 0 ] && ok "msiexec /i exit 0" || fail "msiexec /i exit $rc"
for f in GXClnRD.dll gxhost.exe CHANGELOG.md; do
  [ -f "$dir/$f" ] || fail "$wdir\\$f not installed"
done
unzip -p "$zip" "$name/bin/GXClnRD.dll" | cmp -s - "$dir/GXClnRD.dll" && ok "installed GXClnRD.dll is the ZIP's" ||
  fail "installed GXClnRD.dll differs from the ZIP's"
[ -e "$dir/symbols" ] && fail "the symbols were installed without being asked for"
# The guides' DEBUGFILE=C:\ProgramData\Galvex\GXClnRD.log needs its folder.
[ -d "$logdir" ] && ok "C:\\ProgramData\\Galvex created for the debug log" || fail "no C:\\ProgramData\\Galvex after the install"
[ "$(settings)" = "$before_settings" ] && ok "no registry value written" ||
  { fail "registry values written without properties:"; settings; }
# Repair, as the install guide tells it: a deleted file comes back. (Wine's
# msiexec does not carry out /f; the REINSTALL properties are the same repair.)
rm -f "$dir/GXClnRD.dll"
msiexec /i "$(winpath "$msi")" REINSTALL=ALL REINSTALLMODE=omus /qn; rc=$?
unzip -p "$zip" "$name/bin/GXClnRD.dll" | cmp -s - "$dir/GXClnRD.dll" && ok "a repair put the deleted GXClnRD.dll back" ||
  fail "repair (exit $rc) did not restore GXClnRD.dll"
msiexec /x "$(winpath "$msi")" /qn; rc=$?
[ $rc -eq 0 ] || fail "msiexec /x exit $rc"
l=$(leftovers); [ -z "$l" ] && ok "uninstalled, nothing left" || { fail "left after uninstall:"; echo "$l"; }

echo "== 2. install $version with the symbols, DEBUGLEVEL and DEBUGFILE; a job in process"
w reg add "$shared" /v "$engine" /t REG_DWORD /d 1 /f >/dev/null || fail "cannot register the engine"
log1="$t/inproc.log"
msiexec /i "$(winpath "$msi")" /qn ADDLOCAL=ALL DEBUGLEVEL=1 "DEBUGFILE=$(winpath "$log1")"; rc=$?
[ $rc -eq 0 ] || fail "msiexec /i exit $rc"
[ -f "$dir/symbols/GXClnRD.pdb" ] && ok "symbols installed (ADDLOCAL=ALL)" || fail "symbols not installed"
osslsigncode verify -CAfile "$cert" -in "$dir/GXClnRD.dll" >"$t/verify.log" 2>&1 &&
  ok "the installed GXClnRD.dll is signed, signature intact" || { fail "installed DLL:"; cat "$t/verify.log"; }
s=$(settings)
grep -qE 'DebugLevel[[:space:]]+REG_DWORD[[:space:]]+0x1$' <<<"$s" &&
  grep -qF "$(winpath "$log1")" <<<"$s" && ! grep -q ClientMode <<<"$s" && ok "DebugLevel and DebugFile written, no ClientMode" ||
  { fail "settings after install:"; echo "$s"; }
if MODE=inproc GX_WINESERVER_RUNNING=1 DEMO_SETTINGS=keep DEMO_LOG="$log1" DEMO_BRIDGE_DIR="$wdir" \
     bash "$GX_SOURCE/tools/demo.sh" "$GX_BUILD" >"$t/inproc.out" 2>&1; then
  ok "print job through the installed DLL in process: $(grep -m1 'spool sha256' "$t/inproc.out" | sed 's/^demo: *//')"
else
  fail "print job in process:"; sed 's/^/  /' "$t/inproc.out"
fi
grep -qF "Found 'Z:" "$log1" && grep -qF "GXClnt.dll' in SharedDlls" "$log1" &&
  ok "the installed DLL found the engine through SharedDlls and logged into DEBUGFILE" ||
  fail "no SharedDlls lookup in $log1"

echo "== 3. upgrade to $next_version with CLIENTMODE=1; a job through a forked client"
log2="$t/forked.log"
msiexec /i "$(winpath "$msi_next")" /qn CLIENTMODE=1 DEBUGLEVEL=1 "DEBUGFILE=$(winpath "$log2")"; rc=$?
[ $rc -eq 0 ] || fail "msiexec /i (upgrade) exit $rc"
v=$(file_version "$dir/GXClnRD.dll")
[ "$v" = "$next_version" ] && cmp -s "$dir/GXClnRD.dll" "$pkgtest/next-GXClnRD.dll" &&
  ok "GXClnRD.dll replaced: FileVersion $v" || fail "after the upgrade GXClnRD.dll says '$v'"
p=$(installed_products | tr '\n' ' ')
[ "$p" = "$pc2 " ] && ok "one product registered ({$pc2})" || fail "registered products after the upgrade: $p"
# Windows carries the feature states over to the new version (the Upgrade
# table asks for it); Wine's msiexec does not: a known Wine difference.
[ -f "$dir/symbols/GXClnRD.pdb" ] && ok "the symbols feature stayed" ||
  echo "note: the symbols feature did not carry over to $next_version (Wine does not migrate feature states)"
grep -qE 'ClientMode[[:space:]]+REG_DWORD[[:space:]]+0x1$' <<<"$(settings)" || { fail "no ClientMode after the upgrade"; settings; }
msiexec /i "$(winpath "$msi")" /qn; rc=$?
[ $rc -ne 0 ] && [ "$(file_version "$dir/GXClnRD.dll")" = "$next_version" ] && ok "$version over $next_version refused (exit status $rc)" ||
  fail "installing $version over $next_version: exit $rc, DLL $(file_version "$dir/GXClnRD.dll")"
if MODE=forked GX_WINESERVER_RUNNING=1 DEMO_SETTINGS=keep DEMO_LOG="$log2" DEMO_BRIDGE_DIR="$wdir" \
     bash "$GX_SOURCE/tools/demo.sh" "$GX_BUILD" >"$t/forked.out" 2>&1; then
  ok "print job through a forked client of the installed DLL: $(grep -m1 'spool sha256' "$t/forked.out" | sed 's/^demo: *//')"
else
  fail "print job forked:"; sed 's/^/  /' "$t/forked.out"
fi
grep -qF "Starting forked client with:" "$log2" || fail "no forked client in $log2"

echo "== 4. uninstall"
msiexec /x "$(winpath "$msi_next")" /qn; rc=$?
[ $rc -eq 0 ] || fail "msiexec /x exit $rc"
w reg delete "$shared" /v "$engine" /f >/dev/null
l=$(leftovers); [ -z "$l" ] && ok "nothing left: files, registry values, keys, installer records" ||
  { fail "left after uninstall:"; echo "$l"; }
[ "$(settings)" = "$before_settings" ] || { fail "settings differ from before the test:"; settings; }
[ $key_before -eq 0 ] && key_exists && fail "$key left behind"

echo "== 5. a folder of one's own: install $version, upgrade to $next_version, uninstall"
msiexec /i "$(winpath "$msi")" /qn "INSTALLDIR=$wcustom"; rc=$?
[ $rc -eq 0 ] && [ -f "$custom/GXClnRD.dll" ] && [ ! -e "$dir" ] && ok "installed into $wcustom" ||
  fail "install into $wcustom: exit $rc, files: $(ls "$custom" 2>/dev/null | tr '\n' ' ')"
w reg query "$remembered" /v InstallDir | grep -qF "$wcustom" && ok "the folder is remembered under $remembered" ||
  fail "InstallDir not remembered under $remembered"
# The upgrade is told nothing: it finds the folder the first version chose.
msiexec /i "$(winpath "$msi_next")" /qn; rc=$?
[ $rc -eq 0 ] || fail "msiexec /i (upgrade into $wcustom) exit $rc"
[ "$(file_version "$custom/GXClnRD.dll")" = "$next_version" ] && [ ! -e "$dir" ] &&
  ok "one copy, $next_version, in $wcustom" ||
  fail "after the upgrade: $wcustom has $(file_version "$custom/GXClnRD.dll" 2>/dev/null), Program Files copy: $([ -e "$dir" ] && echo yes || echo no)"
p=$(installed_products | tr '\n' ' ')
[ "$p" = "$pc2 " ] || fail "registered products after the upgrade into $wcustom: $p"
msiexec /x "$(winpath "$msi_next")" /qn; rc=$?
[ $rc -eq 0 ] || fail "msiexec /x exit $rc"
l=$(leftovers); [ -z "$l" ] && ok "uninstalled from $wcustom, nothing left" || { fail "left after uninstall:"; echo "$l"; }
rmdir "$WINEPREFIX/drive_c/GxCustom" 2>/dev/null  # the parent was the administrator's
trap - EXIT
[ $failures -eq 0 ] && rm -rf "$t"
finish
