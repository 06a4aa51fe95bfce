#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, checks what was installed, and builds and runs
# tests/install/host.c against it twice: through pkg-config and through find_package.
#
#   run-install-test.sh BUILD_DIR C_COMPILER CMAKE GENERATOR LIBDIR [FLAGS]
#
# FLAGS are given to every compile and link of the host: a sanitizer build's library needs the
# sanitizer runtime in the executable that loads it.
set -euo pipefail
build="$1" cc="$2" cmake="$3" generator="$4" libdir="$5" flags="${6:-}"
here="$(cd "$(dirname "$0")" && pwd)"

work="$(mktemp -d "${TMPDIR:-/tmp}/kivo-install-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
fail() { echo "install test: $*" >&2; exit 1; }

# The library and hosts keep their files in a home of their own.
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export TMPDIR="$work/tmp"
mkdir -p "$HOME" "$TMPDIR"
unset KIVO_BUNDLE_INFO

"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

# The files, the SONAME and the development link.
lib="$prefix/$libdir"
for file in "$lib/libKivoNativeBridge.so.1" "$lib/libKivoNativeBridge.so" "$prefix/include/kivo_native.h" \
    "$lib/pkgconfig/kivo-native-bridge.pc" "$lib/cmake/KivoNativeBridge/KivoNativeBridgeConfig.cmake" \
    "$lib/cmake/KivoNativeBridge/KivoNativeBridgeConfigVersion.cmake" "$prefix/bin/kivo-host" \
    "$prefix/share/kivo-host/Info.json"; do
  [ -e "$file" ] || fail "$file was not installed"
done
[ "$(readlink -f "$lib/libKivoNativeBridge.so")" = "$(readlink -f "$lib/libKivoNativeBridge.so.1")" ] ||
  fail "libKivoNativeBridge.so does not lead to libKivoNativeBridge.so.1"
soname="$(objdump -p "$lib/libKivoNativeBridge.so.1" | awk '$1 == "SONAME" { print $2 }')"
[ "$soname" = "libKivoNativeBridge.so.1" ] || fail "SONAME is '$soname'"

# Exactly the five functions leave the library, each under the version node.
expected="$(printf '%s\n' KIVO_NATIVE_1 kivo_native_abi_version@@KIVO_NATIVE_1 kivo_native_boot@@KIVO_NATIVE_1 \
  kivo_native_cancel@@KIVO_NATIVE_1 kivo_native_request@@KIVO_NATIVE_1 \
  kivo_native_take_review_launch@@KIVO_NATIVE_1)"
exported="$(nm -D --defined-only "$lib/libKivoNativeBridge.so.1" | awk '{ print $NF }' | LC_ALL=C sort)"
[ "$exported" = "$expected" ] || fail "exported symbols:
$exported"

# Through pkg-config, into a folder the dynamic linker does not search: the host carries the path.
# Strict C99 as well, since the header is the host author's.
export PKG_CONFIG_PATH="$lib/pkgconfig"
[ "$(pkg-config --modversion kivo-native-bridge)" = "1.0.0" ] || fail "pkg-config version"
pc_libdir="$(pkg-config --variable=libdir kivo-native-bridge)"
# shellcheck disable=SC2046,SC2086 # the flags are words
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror $flags "$here/host.c" -o "$work/host-pkg-config" $(pkg-config --cflags --libs kivo-native-bridge) \
  -pthread "-Wl,-rpath,$pc_libdir" || fail "building the host through pkg-config failed"
out="$("$work/host-pkg-config")" || fail "the pkg-config host failed"
echo "pkg-config host: $out"
[[ "$out" == '{"id":"status","event":"result","value":{"enabled":false,"requiresApproval":false}}' ]] ||
  fail "unexpected reply"

# Through find_package, as a host author's CMake project. This host is an "interpreter" without
# an Info.json of its own: the environment names kivo-host's, whose development channel lets
# qa.* methods through to their argument check.
"$cmake" -S "$here" -B "$work/cmake-build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_PREFIX_PATH="$prefix" > "$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
"$cmake" --build "$work/cmake-build" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
out="$("$work/cmake-build/host")" || fail "the find_package host failed"
echo "find_package host: $out"
[[ "$out" == *'"event":"result"'* ]] || fail "unexpected reply"
out="$(KIVO_BUNDLE_INFO="$prefix/share/kivo-host/Info.json" "$work/cmake-build/host" \
  '{"id":"qa","method":"qa.selected","args":{}}')" || fail "the find_package host failed"
echo "find_package host, KIVO_BUNDLE_INFO: $out"
[[ "$out" == *'"code":"invalid_environment"'* ]] || fail "the explicit Info.json was not read"

# The installed kivo-host finds the installed library and, in ../share/kivo-host, its Info.json.
out="$(echo '{"id":"qa","method":"qa.selected","args":{}}' | "$prefix/bin/kivo-host")" ||
  fail "the installed kivo-host failed"
echo "installed kivo-host: $out"
[[ "$out" == *'"code":"invalid_environment"'* ]] || fail "the installed kivo-host did not read its Info.json"

# The installed library proves a user's speech model loads with its own check program, installed
# beside it: Debian's model placed under another language is available only once it has passed.
[ -x "$lib/KivoNativeBridge/kivo-speech-model-check" ] || fail "the speech model check was not installed"
models="$XDG_DATA_HOME/app.kivo.desktop.dev/speech-models"
mkdir -p "$models"
ln -s /usr/share/pocketsphinx/model/en-us "$models/fr-FR"
out="$(echo '{"id":"s","method":"speech.status","args":{"lang":"fr-FR"}}' | "$prefix/bin/kivo-host")" ||
  fail "the installed kivo-host failed"
echo "installed kivo-host, a user's speech model: $out"
[[ "$out" == *'"state":"available"'* ]] || fail "the installed library did not prove the speech model"

# Likewise a calendar file of the user is parsed only once its own check program, installed beside
# the library, has parsed it: the event is found, and removed.
[ -x "$lib/KivoNativeBridge/kivo-calendar-check" ] || fail "the calendar check was not installed"
events="$XDG_DATA_HOME/app.kivo.desktop.dev/calendars/work"
mkdir -p "$events"
printf 'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:installed\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T140000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n' \
  > "$events/exported.ics"
out="$(echo '{"id":"c","method":"apple.delete","args":{"destination":"apple-calendar","externalId":"installed"}}' |
  "$prefix/bin/kivo-host")" || fail "the installed kivo-host failed"
echo "installed kivo-host, a user's calendar file: $out"
[ ! -e "$events/exported.ics" ] || fail "the installed library did not read the user's calendar file"
echo "install test passed"
