#!/usr/bin/env bash
# Installs the packages the build, the tests, the demo and the benchmark's plots
# need, and only those that are missing. Runs apt-get update once, before the
# first install.
set -eu
# clang-19, lld-19 and llvm-19 build the Windows binaries (against the MinGW-w64
# headers and libraries of g++-mingw-w64) and read them back in the checks;
# wixl and msitools, osslsigncode, zip/unzip and openssl make and check the release packages;
# gnuplot-nox draws the benchmark's plots; libxml2-utils (xmllint) checks the
# Group Policy template.
pkgs=(make cmake g++-mingw-w64-x86-64-posix wine wine64 wine64-preloader googletest clang libclang-rt-14-dev
      clang-19 lld-19 llvm-19 coreutils
      msitools wixl osslsigncode zip unzip openssl gnuplot-nox libxml2-utils)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "prereqs: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q "${missing[@]}"
