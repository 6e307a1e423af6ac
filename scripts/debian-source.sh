# shellcheck shell=bash
# Debian source packages through a private apt configuration: deb-src entries
# only, with their own index and download folders, so that the machine's apt
# sources and indexes are never touched and nothing from there can ever be
# installed. apt checks every fetched file against the index that the Debian
# archive keys sign.
#
#   source scripts/debian-source.sh
#   debian_source_init DIR SUITE_URL_PATH:SUITE...   e.g. debian:bookworm debian-security:bookworm-security
#   debian_apt_get update -q
#   debian_apt_cache showsrc --only-source libidn2
#
# Environment: DEBIAN_SOURCE_MIRROR (default http://deb.debian.org).

DEBIAN_SOURCE_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
DEBIAN_SOURCE_OPTS=()

debian_source_init() {
  local dir=$1 entry
  shift
  [[ -s $DEBIAN_SOURCE_KEYRING ]] || {
    echo "debian-source.sh: $DEBIAN_SOURCE_KEYRING missing (package debian-archive-keyring)" >&2
    return 1
  }
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/sources.list.d" "$dir/preferences.d"
  : >"$dir/status"
  {
    echo "# Debian source packages only (scripts/debian-source.sh)."
    for entry in "$@"; do
      echo "deb-src [signed-by=$DEBIAN_SOURCE_KEYRING] ${DEBIAN_SOURCE_MIRROR:-http://deb.debian.org}/${entry%%:*} ${entry#*:} main"
    done
  } >"$dir/sources.list"
  DEBIAN_SOURCE_OPTS=(
    -o "Dir::Etc::SourceList=$dir/sources.list"
    -o "Dir::Etc::SourceParts=$dir/sources.list.d"
    -o "Dir::Etc::Preferences=$dir/preferences"
    -o "Dir::Etc::PreferencesParts=$dir/preferences.d"
    -o "Dir::State::Lists=$dir/lists"
    -o "Dir::State::status=$dir/status"
    -o "Dir::Cache=$dir/cache"
    -o "APT::Sandbox::User=$(id -un)"
    -o "Acquire::Languages=none"
  )
}

debian_apt_get() { apt-get "${DEBIAN_SOURCE_OPTS[@]}" "$@" </dev/null; }
debian_apt_cache() { apt-cache "${DEBIAN_SOURCE_OPTS[@]}" "$@" </dev/null; }

# The SHA-256 that source package PACKAGE=VERSION's .dsc lists for the file
# whose name matches the extended regular expression PATTERN.
debian_source_sha256() {
  debian_apt_cache showsrc --only-source "$1" 2>/dev/null | awk -v version="$2" -v pattern="$3" '
    /^Version: / { current = ($2 == version) }
    /^[A-Za-z0-9-]+:/ { section = $1 }
    current && section == "Checksums-Sha256:" && NF == 3 && $3 ~ pattern && !found { found = $1 }
    END { if (found) print found }'
}

# Checks the upstream tarball ORIG against its .asc with the signing key that
# the Debian tarball DEBTAR carries (debian/upstream/signing-key.asc), working
# in folder WORK, and says so on standard error. POLICY "required" fails a
# source package without signature or key; "optional" lets apt's check of
# the signed index stand alone then. A signature that does not verify fails.
debian_verify_upstream() {
  local work=$1 orig=$2 debtar=$3 policy=$4
  if ! { [[ -f $orig.asc ]] && tar -xf "$debtar" -C "$work" debian/upstream/signing-key.asc 2>/dev/null; }; then
    echo "no upstream signature or signing key in the source package of $(basename "$orig")" >&2
    [[ $policy == optional ]]
    return
  fi
  gpg --batch --quiet --dearmor <"$work/debian/upstream/signing-key.asc" >"$work/upstream-keyring.gpg"
  if ! gpgv --keyring "$work/upstream-keyring.gpg" "$orig.asc" "$orig" 2>"$work/gpgv.log"; then
    cat "$work/gpgv.log" >&2
    echo "upstream signature of $(basename "$orig") does not verify" >&2
    return 1
  fi
  echo "upstream signature of $(basename "$orig") verified: $(sed -n 's/.*Good signature from //p' "$work/gpgv.log")" >&2
}

# The lines of a BUILDINFO file that say where a library's source came from:
# each file of the source package with its SHA-256.
debian_source_provenance() {
  local orig=$1 debtar=$2 dsc=$3
  echo "upstream-tarball: $(basename "$orig") sha256 $(sha256sum "$orig" | cut -d' ' -f1)"
  echo "debian-tarball: $(basename "$debtar") sha256 $(sha256sum "$debtar" | cut -d' ' -f1)"
  echo "debian-dsc: $(basename "$dsc") sha256 $(sha256sum "$dsc" | cut -d' ' -f1)"
}
