#!/bin/sh
# cmake --install into a prefix the user can write, then one start of the installed program: the
# install keeps the example plug-ins under <prefix>/share/ZAV/ZAVConfig/plugins/ only, the program's
# folder is its data folder, and the first start copies the examples into its plugins/ there.
#
#   first-start-of-a-writable-install.sh <build folder> [cmake]
set -eu
build=$1
cmake=${2:-cmake}
work=$(mktemp -d "${TMPDIR:-/tmp}/zav-install.XXXXXX")
pid=
cleanup() {
    [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    [ ! -f "$work/program.out" ] || cat "$work/program.out" >&2
    exit 1
}

# The program names its folder as the kernel gives it: without links.
prefix=$(cd "$work" && pwd -P)/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.out" || {
    cat "$work/install.out" >&2
    fail "cmake --install"
}
examples=$prefix/share/ZAV/ZAVConfig/plugins
wanted=$(cd "$examples" && ls)
[ -n "$wanted" ] || fail "no example plug-ins in $examples"
[ ! -e "$prefix/bin/plugins" ] || fail "the install put a plugins/ folder beside the program"

# The user's folders, and a runtime folder of the user's alone.
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
    XDG_CACHE_HOME=$work/home/.cache XDG_STATE_HOME=$work/home/.local/state XDG_RUNTIME_DIR=$work/runtime \
    QT_QPA_PLATFORM=offscreen "$prefix/bin/ZAVConfig" >"$work/program.out" 2>&1 &
pid=$!

log=$prefix/bin/logs/application.log
deadline=$(($(date +%s) + 90))
until [ -f "$log" ] && grep -qF "Copied the example plug-ins " "$log"; do
    kill -0 "$pid" 2>/dev/null || fail "the program ended before it copied the example plug-ins"
    [ "$(date +%s)" -lt "$deadline" ] || fail "no \"Copied the example plug-ins\" in $log within 90 s"
    sleep 0.2
done
kill -TERM "$pid"
deadline=$(($(date +%s) + 60))
while kill -0 "$pid" 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "still running 60 s after SIGTERM"
    sleep 0.2
done
rc=0
wait "$pid" || rc=$?
pid=
[ "$rc" -eq 0 ] || fail "exit code $rc after SIGTERM"

grep -qF "Data folder: $prefix/bin/ (the program's folder)" "$log" || fail "$log does not name the program's folder as the data folder"
copied=$(cd "$prefix/bin/plugins" && ls)
[ "$copied" = "$wanted" ] || fail "$prefix/bin/plugins holds \"$copied\", not \"$wanted\""
for name in $wanted; do
    cmp -s "$examples/$name" "$prefix/bin/plugins/$name" || fail "$prefix/bin/plugins/$name is not the installed one"
done
echo "the first start copied the example plug-ins beside the program: $(echo $copied)"
