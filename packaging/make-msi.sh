#!/usr/bin/env bash
# Builds the Windows Installer package from an unpacked release folder (the
# ZIP's top folder) with wixl, and signs it when GX_SIGN_CERT/GX_SIGN_KEY are
# set (packaging/sign.sh).
#   make-msi.sh STAGE_DIR VERSION OUT.msi
# The product code is derived from the version: one product per version, and
# a higher version replaces a lower one (the upgrade code never changes).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
stage=$(cd "${1:?stage dir}" && pwd)
version=${2:?version x.y.z}
out=${3:?output .msi}
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac

# A name-based UUID (SHA-1, version 5 layout) of the product and version.
h=$(printf 'Galvex GXClnRD product %s' "$version" | sha1sum | cut -c1-32)
v=$(printf '%x' $(( (0x${h:16:2} & 0x3f) | 0x80 )))
product_code=$(echo "${h:0:8}-${h:8:4}-5${h:13:3}-${v}${h:18:2}-${h:20:12}" | tr a-f A-F)

# The Symbols feature installs the PDBs of the ZIP's symbol store, flat.
pdb_of() {
  local p
  p=$(cd "$stage" && find symbols/"$1" -mindepth 2 -maxdepth 2 -name "$1" -type f)
  [ "$(wc -l <<<"$p")" -eq 1 ] && [ -n "$p" ] || { echo "make-msi: not one $1 in $stage/symbols" >&2; exit 1; }
  echo "$p"
}
dll_pdb=$(pdb_of GXClnRD.pdb)
host_pdb=$(pdb_of gxhost.pdb)

rm -f "$out"
(cd "$stage" && wixl -a x64 -D Version="$version" -D ProductCode="$product_code" \
   -D DllPdb="$dll_pdb" -D HostPdb="$host_pdb" -o "$out" "$here/GXClnRD.wxs") 2> >(grep -v '^$' | grep -v 'GLib-GObject-WARNING' >&2)
[ -f "$out" ] || { echo "make-msi: wixl made no package" >&2; exit 1; }

# What wixl cannot express: component conditions (a registry value only when
# its property is given, and always removed on uninstall), the command-line
# properties that reach the elevated install, and a Bridge feature that cannot
# be deselected.
q=()
for p in DebugLevel:DEBUGLEVEL DebugFile:DEBUGFILE ClientMode:CLIENTMODE; do
  q+=("UPDATE Component SET Condition='${p#*:} OR REMOVE~=\"ALL\"' WHERE Component='${p%:*}Value'")
done
q+=("UPDATE Property SET Value='WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;DEBUGLEVEL;DEBUGFILE;CLIENTMODE;INSTALLDIR' WHERE Property='SecureCustomProperties'")
q+=("UPDATE Feature SET Attributes=16 WHERE Feature='Bridge'")
for s in "${q[@]}"; do
  msibuild "$out" -q "$s"
done
for p in DEBUGLEVEL DEBUGFILE CLIENTMODE; do
  msiinfo export "$out" Component | grep -q "	$p OR REMOVE~=\"ALL\"	" ||
    { echo "make-msi: the condition on $p did not take" >&2; exit 1; }
done

if [ -n "${GX_SIGN_CERT:-}" ]; then
  bash "$here/sign.sh" "$out"
fi
echo "make-msi: $out (version $version, product code {$product_code})"
