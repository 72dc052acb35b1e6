#!/usr/bin/env bash
# Builds the Debian packages of the build tree (`cpack -G DEB`), installs them
# on this machine (`dpkg -i`, as root or through sudo), checks what they put where:
# the program's version, the manual pages, bash completing `kavrel-cli zub l`
# to `ls` through bash-completion's own loader (and fish through its vendor
# folder), then removes them (`dpkg -r`) and checks that none of their files
# is left behind. Safe to run again: packages left installed by an earlier
# run are purged first, and the packages are removed however a check ends.
# Usage: scripts/package_test.sh [BUILD-DIR]   (default: build, configured)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
packages=(kavrel-cli kavrel-emulator)

fail() {
  echo "package_test: $*" >&2
  exit 1
}

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
[ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build tree (see README: Install)"

# Leftovers of an earlier run.
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qv "not-installed"; then
    $SUDO dpkg -P "$p" >/dev/null
  fi
done
rm -rf "$build/packages"

cmake --build "$build" -j "$(nproc)" --target kavrel-cli kavrel-emulator install-files >/dev/null
mkdir -p "$build/packages"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/packages" >"$build/packages/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$build/packages/cpack.log")"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
debs=()
for p in "${packages[@]}"; do
  deb="$build/packages/${p}_${version}_${arch}.deb"
  [ -f "$deb" ] || fail "cpack made no $deb"
  debs+=("$deb")
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-package-test-XXXXXX")
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then $SUDO dpkg -r "${packages[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# The folders the packages hold that exist before they are installed: only
# these may remain after removal.
for deb in "${debs[@]}"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -tf - | sed -n 's|^\./\(.*\)/$|/\1|p'
done | sort -u | while IFS= read -r dir; do
  if [ -d "$dir" ]; then printf '%s\n' "$dir"; fi
done > "$scratch/dirs-before"

installed=1
$SUDO dpkg -i "${debs[@]}" >/dev/null

# Run from a scratch folder with a scratch HOME: no configuration of the
# user's is read and nothing is left anywhere else.
in_scratch() {
  (cd "$scratch" && HOME="$scratch" XDG_CONFIG_HOME="$scratch/.config" \
    XDG_DATA_HOME="$scratch/.local/share" "$@")
}

got=$(in_scratch kavrel-cli --version)
[ "$got" = "kavrel-cli version V$version" ] || fail "kavrel-cli --version says '$got', the package is $version"
[ "$(command -v kavrel-cli)" = /usr/bin/kavrel-cli ] || fail "kavrel-cli is not /usr/bin/kavrel-cli"
in_scratch kavrel-emulator --help >/dev/null || fail "kavrel-emulator --help failed"

for page in kavrel-cli kavrel-cli-zub-ls kavrel-cli-data_flow-createAndWaitFinish kavrel-emulator; do
  path=$(man -w "$page") || fail "man -w $page finds no page"
  [ "$path" = "/usr/share/man/man1/$page.1" ] || fail "man -w $page: $path"
done
MANPAGER=cat MANWIDTH=100 man kavrel-cli-zub-ls 2>/dev/null | grep -q -- "--bucket-name" ||
  fail "man kavrel-cli-zub-ls shows no --bucket-name"

# bash-completion finds the script in its folder on first use, as an
# interactive shell does on the first Tab.
cat > "$scratch/complete.bash" <<'EOF'
source /usr/share/bash-completion/bash_completion || exit 3
_completion_loader kavrel-cli
spec=$(complete -p kavrel-cli) || exit 4
func=${spec#*-F }
func=${func%% *}
COMP_WORDS=(kavrel-cli zub l)
COMP_CWORD=2
COMP_LINE="kavrel-cli zub l"
COMP_POINT=${#COMP_LINE}
COMP_TYPE=9
COMP_KEY=9
COMPREPLY=()
"$func" kavrel-cli l zub
printf '%s\n' "${COMPREPLY[@]}"
EOF
got=$(in_scratch bash --norc --noprofile "$scratch/complete.bash" 2>"$scratch/bash.err") ||
  fail "bash completion failed: $(cat "$scratch/bash.err")"
[ "$got" = "ls" ] || fail "bash completes 'kavrel-cli zub l' to '$got', not 'ls'"
if command -v fish >/dev/null; then
  got=$(in_scratch fish -c 'complete -C "kavrel-cli zub l"' | cut -f1)
  [ "$got" = "ls" ] || fail "fish completes 'kavrel-cli zub l' to '$got', not 'ls'"
fi

dpkg -L "${packages[@]}" | sort -u > "$scratch/files"
$SUDO dpkg -r "${packages[@]}" >/dev/null
installed=0
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qv "not-installed"; then
    fail "$p is still known to dpkg after dpkg -r"
  fi
done
left=()
while IFS= read -r path; do
  [ "$path" = /. ] && continue
  if [ -e "$path" ] || [ -L "$path" ]; then
    [ -d "$path" ] && grep -qxF -- "$path" "$scratch/dirs-before" && continue
    left+=("$path")
  fi
done < "$scratch/files"
[ "${#left[@]}" -eq 0 ] || fail "left behind after dpkg -r: ${left[*]}"
echo "package_test: ok (${debs[*]##*/})"
