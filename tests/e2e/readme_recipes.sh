#!/usr/bin/env bash
# README's recipes for Linux, run as README gives them, in a folder of their
# own (README's /opt/kelvo and /etc/ssl/kelvo become $work/opt and
# $work/ssl): the settings file made with its printf command and checked
# with check-settings; a certificate issued; the CA certificate written with
# ca-cert, and the full-chain file verifying against it; the key read
# through a group, which a renewal keeps (0640, the group); a PKCS#12 file
# that opens; show's names and thumbprint; import's Windows-only code.
# Usage: readme_recipes.sh PROGRAM TOOL MAKE_DEV_CA
set -euo pipefail
program=${1:?usage: readme_recipes.sh PROGRAM TOOL MAKE_DEV_CA}
tool=${2:?}
make_ca=${3:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir -p "$work/opt" "$work/ssl" "$work/ca"
cp "$program" "$tool" "$work/opt/"
# A company CA's two PEM files, as README starts from.
bash "$make_ca" "$work/ca/unused.conf" "$work/ca" >/dev/null
cp "$work/ca/ca.crt" "$work/company-ca.crt"
cp "$work/ca/ca.key" "$work/company-ca.key"

# "The settings file": README's command, word for word.
cd "$work"
printf 'ca_certificate = %s\nca_private_key = %s\n' \
  "$(base64 -w0 company-ca.crt)" "$(base64 -w0 company-ca.key)" > kelvo_certificates.conf
chmod 600 kelvo_certificates.conf
mv kelvo_certificates.conf opt/
opt/kelvo_certificates_tool check-settings -settings opt/kelvo_certificates.conf >check.txt ||
  { cat check.txt; fail "check-settings refused README's settings file"; }
grep -qx "ready           : the main program can issue certificates with this file" check.txt || fail "check-settings: $(cat check.txt)"
# base64 without -w0 wraps the value: check-settings names the line and the cause.
printf 'ca_certificate = %s\nca_private_key = %s\n' "$(base64 company-ca.crt)" "$(base64 -w0 company-ca.key)" > wrapped.conf
code=0
opt/kelvo_certificates_tool check-settings -settings wrapped.conf >/dev/null 2>wrapped.txt || code=$?
[[ $code == 2 ]] && grep -q "line 2: a value must be one line (base64 wrapped over several lines? make it with base64 -w0)" wrapped.txt ||
  fail "wrapped base64: exit $code, $(cat wrapped.txt)"

# "Linux: a full-chain file and a service's group".
opt/kelvo_certificates -host web01.example.com -cert ssl/web01.crt -key ssl/web01.key >/dev/null 2>&1 || fail "issue failed"
opt/kelvo_certificates_tool ca-cert -settings opt/kelvo_certificates.conf -pem ssl/ca.crt -der ssl/ca.cer >/dev/null ||
  fail "ca-cert failed"
cat ssl/web01.crt ssl/ca.crt > ssl/web01-fullchain.crt
openssl verify -CAfile ssl/ca.crt ssl/web01.crt >/dev/null || fail "the certificate does not verify against ca-cert's file"
cmp -s <(openssl x509 -in ssl/ca.cer -inform DER -outform DER) <(openssl x509 -in company-ca.crt -outform DER) ||
  fail "ca.cer is not the CA certificate"
[[ $(openssl crl2pkcs7 -nocrl -certfile ssl/web01-fullchain.crt | openssl pkcs7 -print_certs -noout | grep -c '^subject') == 2 ]] ||
  fail "the full-chain file does not hold two certificates"
group=$(getent group ssl-cert >/dev/null && echo ssl-cert || id -gn)
chgrp "$group" ssl/web01.key && chmod 640 ssl/web01.key
before=$(openssl x509 -in ssl/web01.crt -noout -serial)
opt/kelvo_certificates -host web01.example.com -cert ssl/web01.crt -key ssl/web01.key >/dev/null 2>&1 || fail "renewal failed"
[[ $(openssl x509 -in ssl/web01.crt -noout -serial) != "$before" ]] || fail "the renewal did not replace the certificate"
[[ $(stat -c '%a %G' ssl/web01.key) == "640 $group" ]] || fail "the renewal changed the key's access: $(stat -c '%a %G' ssl/web01.key)"

# "What to do next": pfx, show, import.
echo 'pfx pass phrase' > pass.txt
(cd ssl && ../opt/kelvo_certificates_tool pfx -cert web01.crt -key web01.key -settings ../opt/kelvo_certificates.conf \
  -pass-file ../pass.txt >/dev/null) || fail "pfx failed"
[[ $(stat -c %a ssl/kelvo_certificate.pfx) == 600 ]] || fail "the PKCS#12 file is not owner-only"
openssl pkcs12 -in ssl/kelvo_certificate.pfx -passin file:pass.txt -nodes -noout || fail "the PKCS#12 file does not open"
opt/kelvo_certificates_tool show -cert ssl/web01.crt -settings opt/kelvo_certificates.conf >show.txt || fail "show failed"
grep -qx "dns names   : web01.example.com" show.txt || fail "show: $(cat show.txt)"
[[ $(sed -n 's/^thumbprint  : //p' show.txt) == $(openssl x509 -in ssl/web01.crt -noout -fingerprint -sha1 | sed 's/.*=//; s/://g') ]] ||
  fail "show's thumbprint is not the certificate's SHA-1"
code=0
(cd ssl && ../opt/kelvo_certificates_tool import -cert web01.crt -key web01.key >/dev/null 2>&1) || code=$?
[[ $code == 14 ]] || fail "import on Linux ended with $code, not 14"
echo "README's Linux recipes run as written"
