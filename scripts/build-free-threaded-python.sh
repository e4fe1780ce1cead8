#!/usr/bin/env bash
# Builds a free-threaded CPython 3.13 (`./configure --disable-gil`) from
# Debian 13's python3.13 source package, for testing quorvex without the
# interpreter lock; prints the interpreter's path on its last line.
#
#   scripts/build-free-threaded-python.sh           build/python-3.13t/bin/python3.13t
#   scripts/build-free-threaded-python.sh --tsan    build/python-3.13t-tsan/..., the
#                                                   interpreter itself built with
#                                                   ThreadSanitizer (--with-thread-sanitizer)
#
# The source comes through apt alone, from the archive that the machine's own
# apt sources name, with its signatures checked against the system's Debian
# archive keyring (apt verifies the Release file's signature and every
# file's hash, as for any package). apt runs on a state directory and a
# sources list of this script's own under build/, so the machine's apt
# set-up is neither read for sources nor changed. Nothing else is
# downloaded. Idempotent: an interpreter already built is reused.
set -euo pipefail
cd "$(dirname "$0")/.."

variant=""
configure_extra=()
case "${1:-}" in
    "") ;;
    --tsan) variant="-tsan"; configure_extra=(--with-thread-sanitizer) ;;
    *) echo "usage: $0 [--tsan]" >&2; exit 2 ;;
esac

root="$PWD/build/python-3.13t${variant}"
interpreter="$root/bin/python3.13t"
if [ -x "$interpreter" ] && "$interpreter" -c 'import sys; sys.exit(sys._is_gil_enabled())' 2>/dev/null; then
    echo "$interpreter"
    exit 0
fi

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
if [ ! -f "$keyring" ]; then
    echo "!! no Debian archive keyring at ${keyring}: apt-get install debian-archive-keyring" >&2
    exit 1
fi

# The archive the system's own sources name (deb822 or one-line lists): the
# first main Debian archive, not its security suite nor a third party's.
system_archive() {
    local files=()
    shopt -s nullglob
    files=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
    shopt -u nullglob
    [ ${#files[@]} -gt 0 ] || return 1
    sed -n -e 's/^URIs:[[:space:]]*//p' \
           -e 's/^deb\(-src\)\?[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\3/p' \
        "${files[@]}" 2>/dev/null |
        tr ' ' '\n' | grep -E '/debian/?$' | head -n 1
}
archive="$(system_archive || true)"
if [ -z "$archive" ]; then
    echo "!! no Debian archive in the system's apt sources (/etc/apt)" >&2
    exit 1
fi

# CPython's own test suite is left out (--disable-test-modules): nothing
# here uses it, and installing (and byte-compiling) it is a good part of
# the build's time, most of all with ThreadSanitizer.
# Build dependencies: a C compiler and make, the libraries the standard
# modules that pip and the tests use link to (ssl, zlib, ctypes' libffi,
# bz2, lzma, sqlite3, uuid), and xz to unpack the upstream tarball.
# Installed the way scripts/install-build-deps.sh does it, only when missing.
missing=()
command -v gcc >/dev/null || missing+=(gcc)
command -v make >/dev/null || missing+=(make)
command -v xz >/dev/null || missing+=(xz-utils)
command -v pkg-config >/dev/null || missing+=(pkg-config)
for dev in libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev uuid-dev; do
    dpkg-query -W -f='${Status}' "$dev" 2>/dev/null | grep -q 'ok installed' || missing+=("$dev")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# apt on a private state: its own lists, cache and sources (Debian 13's
# source index only), signatures checked as always.
work="$PWD/build/python-3.13t-source"
apt_dir="$work/apt"
mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
cat >"$apt_dir/sources.list.d/trixie-src.sources" <<EOF
Types: deb-src
URIs: ${archive}
Suites: trixie
Components: main
Signed-By: ${keyring}
EOF
apt_private=(
    -o "Dir::State=$apt_dir/state"
    -o "Dir::State::status=/dev/null"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Dir::Etc::SourceList=/dev/null"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::Etc::Preferences=/dev/null"
    -o "Dir::Etc::PreferencesParts=/dev/null"
    -o "APT::Sandbox::User=$(id -un)"
)
shopt -s nullglob
tarballs=("$work"/python3.13_*.orig.tar.xz)
shopt -u nullglob
if [ ${#tarballs[@]} -eq 0 ]; then
    echo "== fetching Debian 13's python3.13 source package with apt" >&2
    apt-get "${apt_private[@]}" -qq update
    (cd "$work" && apt-get "${apt_private[@]}" -qq source --download-only python3.13)
    tarballs=("$work"/python3.13_*.orig.tar.xz)
fi
tarball="${tarballs[0]}"

src="$work/src${variant}"
rm -rf "$src"
mkdir -p "$src"
tar -xJf "$tarball" -C "$src" --strip-components=1

# Two jobs per core, at most eight: the machine may be shared.
jobs="$(nproc)"
jobs=$(( jobs > 4 ? 8 : jobs * 2 ))
echo "== building free-threaded CPython$([ -n "$variant" ] && echo ' with ThreadSanitizer') into ${root} (make -j${jobs})" >&2
rm -rf "$root"
# The compiler's warnings about CPython's own sources go to a log, shown
# only when the build fails.
log="$work/build${variant}.log"
if ! (
    cd "$src"
    ./configure --disable-gil --prefix="$root" --without-ensurepip --disable-test-modules \
        "${configure_extra[@]}"
    make -j"$jobs"
    make install
) >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "!! the free-threaded CPython build failed: ${log}" >&2
    exit 1
fi
# pip through the interpreter's own bundled wheel, no download.
"$interpreter" -m ensurepip --default-pip >/dev/null 2>&1 || true
# CPython's own list of its benign races, for ThreadSanitizer runs.
if [ -f "$src/Tools/tsan/suppressions_free_threading.txt" ]; then
    mkdir -p "$root/share"
    cp "$src/Tools/tsan/suppressions_free_threading.txt" "$root/share/tsan-suppressions.txt"
fi
rm -rf "$src"
"$interpreter" -c 'import sys; sys.exit(sys._is_gil_enabled())'
echo "$interpreter"
