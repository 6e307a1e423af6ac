#!/usr/bin/env bash
# Creates a development CA (RSA 4096, self-signed, CA:TRUE) and writes the
# CA settings file that the program reads from its own directory. Both CA
# extensions are critical, as strict verifiers (RFC 5280 4.2.1.9) require.
# Usage: make-dev-ca.sh SETTINGS_FILE [CA_DIR] [PASS_PHRASE]
#   SETTINGS_FILE  the kelvo_certificates.conf to write (owner-only)
#   CA_DIR         where the CA's PEM files are kept (default: beside it, dev-ca/)
#   PASS_PHRASE    if given, the CA key is stored encrypted with it
# An existing CA in CA_DIR is reused, so certificates keep one trust anchor.
set -euo pipefail

settings=${1:?usage: make-dev-ca.sh SETTINGS_FILE [CA_DIR] [PASS_PHRASE]}
ca_dir=${2:-$(dirname "$settings")/dev-ca}
pass=${3:-}

umask 077
mkdir -p "$ca_dir"
if [ ! -s "$ca_dir/ca.crt" ] || [ ! -s "$ca_dir/ca.key" ]; then
  openssl req -x509 -newkey rsa:4096 -sha256 -days 29000 -nodes \
    -keyout "$ca_dir/ca.key" -out "$ca_dir/ca.crt" \
    -subj "/C=BR/O=KELVO Development/OU=For development only - not trusted/CN=KELVO Development CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -addext "authorityKeyIdentifier=keyid:always" 2>/dev/null
fi

key_pem=$ca_dir/ca.key
if [ -n "$pass" ]; then
  key_pem=$ca_dir/ca.enc.key
  openssl pkey -in "$ca_dir/ca.key" -aes256 -passout "pass:$pass" -out "$key_pem"
fi

tmp=$(mktemp "$settings.XXXXXX")
{
  echo "# CA settings for kelvo_certificates: development CA, for testing only."
  echo "ca_certificate = $(base64 -w0 "$ca_dir/ca.crt")"
  echo "ca_private_key = $(base64 -w0 "$key_pem")"
} >"$tmp"
chmod 600 "$tmp"
mv -f "$tmp" "$settings"
echo "CA settings written to $settings (CA files in $ca_dir)"
