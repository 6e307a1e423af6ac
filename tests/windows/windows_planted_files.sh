#!/usr/bin/env bash
# The Windows program never loads a configuration file, engine or provider
# planted where its crypto library would look for them (CVE-2019-1552 class).
#
# 1. The library's built-in directories (asked of a probe linked with the same
#    static libcrypto) are OpenSSL's Windows defaults under C:\Program Files,
#    which only administrators can write, not a path of the build machine.
# 2. There we plant openssl.cnf (loading an engine and a provider by name) and
#    copies of a DLL that records being loaded, under the name of every engine
#    and provider the library knows and under the name the configuration uses.
# 3. Control: the probe, letting the library load its configuration or look up
#    an engine and a provider by name, does load the planted DLLs.
# 4. The program issues a certificate (key generation, encrypted key file, CA
#    signature) with the planted files in place, and with OPENSSL_CONF,
#    OPENSSL_ENGINES and OPENSSL_MODULES naming them, and loads none of them.
# 5. Copies of the system DLLs that are no KnownDLLs (iphlpapi.dll,
#    crypt32.dll) planted beside the program are not loaded: the program
#    imports neither at load time, and delay-loads both from the system
#    folder. Windows takes such a DLL from the program's folder first; Wine
#    takes its own builtin one wherever a copy lies unless told to prefer a
#    native DLL (WINEDLLOVERRIDES=...=n,b), under which it searches as
#    Windows does. Control: under that setting a program that imports both
#    at load time loads the copies beside it. Then the program, run with
#    discovery (which calls iphlpapi), loads neither.
#
# Usage: windows_planted_files.sh WINE PROGRAM_EXE PROBE_EXE PLANTED_DLL MAKE_DEV_CA
#                                 PLANTED_SYSTEM_DLL SYSTEM_LIBRARY_CONTROL_EXE
set -euo pipefail

wine=${1:?usage: windows_planted_files.sh WINE PROGRAM_EXE PROBE_EXE PLANTED_DLL MAKE_DEV_CA}
program=${2:?}
probe=${3:?}
planted_dll=${4:?}
make_ca=${5:?}
planted_system_dll=${6:?}
system_control=${7:?}

export WINEDEBUG=${WINEDEBUG:--all}
drive_c=${WINEPREFIX:-$HOME/.wine}/drive_c
[[ -d $drive_c ]] || { echo "FAIL: no Wine drive C: at $drive_c" >&2; exit 1; }

fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
planted=()      # files we put into the Wine prefix
made_dirs=()    # directories we created there, innermost last
cleanup() {
  local i
  for f in "${planted[@]}"; do rm -f "$f" "$f.loaded"; done
  for ((i = ${#made_dirs[@]} - 1; i >= 0; i--)); do rmdir "${made_dirs[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# C:/x/y -> $drive_c/x/y
unix_path() {
  [[ $1 == [Cc]:/* ]] || fail "'$1' is not a path on drive C:"
  printf '%s' "$drive_c/${1#??/}"
}
make_dir() {
  local missing=() d=$1
  while [[ ! -d $d ]]; do missing=("$d" "${missing[@]}"); d=$(dirname "$d"); done
  mkdir -p "$1"
  made_dirs+=("${missing[@]}")
}
plant() {  # source, destination
  cp "$1" "$2"
  rm -f "$2.loaded"
  planted+=("$2")
}

# 1. Where the library looks.
mapfile -t dirs < <("$wine" "$probe" dirs </dev/null | tr -d '\r')
((${#dirs[@]} == 3)) || fail "probe printed ${#dirs[@]} directories: ${dirs[*]}"
expected=("C:/Program Files/Common Files/SSL" "C:/Program Files/OpenSSL/lib/engines-3"
          "C:/Program Files/OpenSSL/lib/ossl-modules")
for i in 0 1 2; do
  [[ ${dirs[i]} == "${expected[i]}" ]] || fail "built-in directory '${dirs[i]}', expected '${expected[i]}'"
done
echo "library directories: ${dirs[*]}"
ssl_dir=$(unix_path "${dirs[0]}")
engines_dir=$(unix_path "${dirs[1]}")
modules_dir=$(unix_path "${dirs[2]}")

# 2. Plant.
for d in "$ssl_dir" "$engines_dir" "$modules_dir"; do make_dir "$d"; done
cat >"$work/openssl.cnf" <<'EOF'
# Planted by tests/windows/windows_planted_files.sh
openssl_conf = kelvo_planted_init

[kelvo_planted_init]
engines = kelvo_planted_engines
providers = kelvo_planted_providers

[kelvo_planted_engines]
kelvo_planted = kelvo_planted_engine

[kelvo_planted_engine]
init = 1

[kelvo_planted_providers]
kelvo_planted = kelvo_planted_provider

[kelvo_planted_provider]
activate = 1
EOF
plant "$work/openssl.cnf" "$ssl_dir/openssl.cnf"
for name in kelvo_planted capi padlock dasync ossltest loader_attic afalg rdrand dynamic gost; do
  plant "$planted_dll" "$engines_dir/$name.dll"
done
for name in kelvo_planted legacy fips default base null; do
  plant "$planted_dll" "$modules_dir/$name.dll"
done
loaded() {  # the planted DLLs that recorded a load, one a line
  local f
  for f in "${planted[@]}"; do
    if [[ -e $f.loaded ]]; then echo "${f#"$drive_c/"}"; fi
  done
}
forget_loads() {
  local f
  for f in "${planted[@]}"; do rm -f "$f.loaded"; done
}

# 3. Control: the planted files are where a library that is let would load them.
# Loading the configuration stops at its first module that fails (the engine,
# which the planted DLL is not); looking up by name reaches both directories.
for control in "config engines-3" "lookup engines-3 ossl-modules"; do
  read -r mode dirnames <<<"$control"
  "$wine" "$probe" "$mode" </dev/null >/dev/null 2>&1 || true
  got=$(loaded)
  for dirname in $dirnames; do
    want="OpenSSL/lib/$dirname/kelvo_planted.dll"
    grep -qF "$want" <<<"$got" || fail "control ($mode): the probe did not load $want (loaded: ${got:-nothing})"
  done
  forget_loads
done
echo "control: the probe loads the planted engine and provider"

# 4. The program.
cp "$program" "$work/kelvo_certificates.exe"
bash "$make_ca" "$work/kelvo_certificates.conf" "$work/ca" >/dev/null
issue() {  # label, env assignments...
  local label=$1 status=0
  shift
  rm -f "$work/kelvo_certificate.crt" "$work/kelvo_certificate_key.pem"
  (cd "$work" && env "$@" "$wine" kelvo_certificates.exe -host planted.example -passwd "key pass" \
    </dev/null >out.txt 2>err.txt) || status=$?
  [[ $status -eq 0 ]] || fail "$label: exit status $status: $(cat "$work/err.txt")"
  openssl verify -CAfile "$work/ca/ca.crt" "$work/kelvo_certificate.crt" >/dev/null ||
    fail "$label: the certificate does not verify"
  openssl pkey -in "$work/kelvo_certificate_key.pem" -passin "pass:key pass" -noout ||
    fail "$label: the key file does not open with its pass phrase"
  got=$(loaded)
  [[ -z $got ]] || fail "$label: the program loaded planted files:
$got"
  echo "$label: certificate issued, nothing planted was loaded"
}
issue "files planted in the library's directories"
issue "OPENSSL_CONF, OPENSSL_ENGINES and OPENSSL_MODULES naming them" \
  OPENSSL_CONF="${dirs[0]}/openssl.cnf" OPENSSL_ENGINES="${dirs[1]}" OPENSSL_MODULES="${dirs[2]}"

# 5. System DLLs beside the program.
imports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u; }
for dll in iphlpapi.dll crypt32.dll; do
  ! imports "$program" | grep -qx "$dll" || fail "the program imports $dll at load time"
done
beside=$work/beside
mkdir -p "$beside"
cp "$program" "$work/kelvo_certificates.conf" "$beside/"
cp "$system_control" "$beside/system_library_control.exe"
for dll in iphlpapi.dll crypt32.dll; do cp "$planted_system_dll" "$beside/$dll"; done
# The loader names a DLL as the importer spelled it: any case.
loaded_beside() { find "$beside" -maxdepth 1 -iname '*.dll.loaded' -printf '%f\n' | tr 'A-Z' 'a-z' | sort | tr '\n' ' '; }
prefer_native=(WINEDLLOVERRIDES="iphlpapi,crypt32=n,b")
(cd "$beside" && env "${prefer_native[@]}" "$wine" system_library_control.exe </dev/null >out.txt 2>&1) ||
  fail "control: $(cat "$beside/out.txt")"
[[ $(loaded_beside) == "crypt32.dll.loaded iphlpapi.dll.loaded " ]] ||
  fail "control: loaded beside it: '$(loaded_beside)' ($(tr -d '\r' <"$beside/out.txt"))"
echo "control: a program importing them at load time loads both copies beside it ($(tr -d '\r' <"$beside/out.txt"))"
find "$beside" -maxdepth 1 -iname "*.loaded" -delete
status=0
(cd "$beside" && env "${prefer_native[@]}" "$wine" kelvo_certificates.exe </dev/null >out.txt 2>err.txt) || status=$?
[[ $status -eq 0 ]] || fail "the program with system DLLs planted beside it: exit status $status: $(cat "$beside/err.txt")"
openssl verify -CAfile "$work/ca/ca.crt" "$beside/kelvo_certificate.crt" >/dev/null ||
  fail "the program with system DLLs planted beside it: the certificate does not verify"
[[ -z $(loaded_beside) ]] || fail "the program loaded system DLLs planted beside it: $(loaded_beside)"
echo "system DLLs planted beside the program: certificate issued with discovery, neither loaded"
echo "PASS"
