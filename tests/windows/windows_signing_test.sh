#!/usr/bin/env bash
# windows_signing_test.sh WORK_DIR
#
# The package step signs the program when given a code-signing certificate
# and key: with a throwaway CA and certificate made here (never anything of
# the repository), scripts/package-windows.sh signs and verifies; the signed
# .exe files, DLLs and .msi pass osslsigncode verify against that CA, name their
# signer, fail against another CA, and the checksums cover them.
# WORK_DIR: the build folder of an earlier package run, reused.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Throwaway Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout sign.key -out sign.csr -subj "/O=KELVO/CN=KELVO test code signing" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >ext.cnf
openssl x509 -req -in sign.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out sign.pem 2>/dev/null
cat sign.pem ca.pem >chain.pem
openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj "/CN=Other Root" 2>/dev/null

status=0
fail() { echo "FAIL: $*"; status=1; }
"$root/scripts/package-windows.sh" --work "$work" --out "$dir/out" --sign-cert chain.pem --sign-key sign.key \
  --verify-ca ca.pem >/dev/null 2>package.log || { tail -n 20 package.log; fail "signed packaging failed"; }
unzip -q out/*.zip -d unpacked
for signed in unpacked/*/kelvo_certificates.exe unpacked/*/kelvo_certificates_tool.exe unpacked/*/*.dll out/*.msi; do
  osslsigncode verify -in "$signed" -CAfile ca.pem >verify.log 2>&1 ||
    { cat verify.log; fail "the signature of $signed does not verify"; }
  grep -q 'Signature verification: ok' verify.log || fail "osslsigncode did not say ok for $signed"
  grep -q 'KELVO test code signing' verify.log || fail "the signer of $signed is not named"
  grep -qi 'sha256' verify.log || fail "$signed: not a SHA-256 signature"
  if osslsigncode verify -in "$signed" -CAfile other.pem >/dev/null 2>&1; then fail "$signed verifies against another CA"; fi
done
(cd unpacked/* && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not cover the signed program"
(cd out && sha256sum --quiet -c SHA256SUMS) || fail "the release's SHA256SUMS does not cover the signed .msi"
grep -q 'signed and verified' package.log || fail "the package step did not report the signature"
((status == 0)) && echo "signed package and installer verify"
exit "$status"
