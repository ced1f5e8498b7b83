#!/usr/bin/env bash
# Signs a Windows binary or an MSI in place with osslsigncode (Authenticode,
# SHA-256), with the certificate and key named by GX_SIGN_CERT and GX_SIGN_KEY
# (PEM; GX_SIGN_PASS_FILE names a file holding the passphrase of an encrypted
# key). A release build also asks a time-stamp server (GX_SIGN_TIMESTAMP=URL),
# so that the signature stays valid after the certificate expires.
#   sign.sh FILE
set -eu
f=${1:?file to sign}
: "${GX_SIGN_CERT:?GX_SIGN_CERT: certificate (PEM)}"
: "${GX_SIGN_KEY:?GX_SIGN_KEY: private key (PEM)}"
args=(sign -certs "$GX_SIGN_CERT" -key "$GX_SIGN_KEY" -h sha256
      -n "GXClnRD print channel bridge" -in "$f" -out "$f.signed")
[ -n "${GX_SIGN_PASS_FILE:-}" ] && args+=(-readpass "$GX_SIGN_PASS_FILE")
[ -n "${GX_SIGN_TIMESTAMP:-}" ] && args+=(-ts "$GX_SIGN_TIMESTAMP")
rm -f "$f.signed"
if ! osslsigncode "${args[@]}" >"$f.sign.log" 2>&1; then
  cat "$f.sign.log" >&2
  rm -f "$f.signed" "$f.sign.log"
  exit 1
fi
rm -f "$f.sign.log"
mv -f "$f.signed" "$f"
