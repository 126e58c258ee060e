#!/usr/bin/env bash
# What a user gets from `cmake --install` and from the Debian package:
#   1. cmake --install into a temporary prefix: every file in its place, every
#      installed program has its man page and prints the one version, and the
#      installed tidemark records what the installed tidesim publishes into a
#      history that the installed tidescan reads back;
#   2. cpack -G DEB: the file name, the control fields (version, Depends from
#      dpkg-shlibdeps), the contents; the package extracted with dpkg-deb -x
#      (never installed on this machine) runs the same round trip;
#   3. lintian reports no error on the package;
#   4. systemd-analyze verify accepts the unit, and the unit runs the command
#      that the README shows.
# (No "grep -q" after a pipe: with pipefail, the writer's SIGPIPE fails it.)
# Usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail

build=$(realpath "$1")
source=$(realpath "$2")
version=$3
required_programs=(tidemark tidescan tidesim tidetrend)

tmp=$(mktemp -d)
shm_name=tidemark-package-test-$$
pids=()
finish() {
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; wait "$pid" 2>/dev/null || true; fi
  done
  rm -f "/dev/shm/$shm_name"
  rm -rf "$tmp"
}
trap finish EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# Every program in BIN prints "<command> VERSION" for --version, and the
# required ones are there.
check_versions() {  # bin_dir
  local bin=$1 program out
  for program in "${required_programs[@]}"; do
    [ -x "$bin/$program" ] || fail "$bin/$program is missing"
  done
  for program in "$bin"/*; do
    out=$("$program" --version) || fail "$program --version failed"
    [[ "$out" =~ ^[a-z]+\ ${version//./\\.}$ ]] ||
      fail "$program --version printed '$out', expected '<command> $version'"
  done
}

# The programs of BIN record and read back a short history: tidesim publishes,
# tidemark records for a few seconds and stops on SIGTERM (as systemd stops
# it), tidescan prints the records.
round_trip() {  # bin_dir label
  local bin=$1 root=$tmp/$2-root
  mkdir -p "$root/log" "$root/work"
  export QELBOX_ROOT=$root QELBOX_SHM_NAME=$shm_name
  unset TIDEMARK_LOG
  "$bin/tidesim" init --analog-inputs 4 --analog-outputs 2 --digital 4 --memsh 4 --strings 1 \
    2> "$root/tidesim-init.stderr" || { cat "$root/tidesim-init.stderr" >&2; fail "$2: tidesim init"; }
  "$bin/tidesim" run 2> "$root/tidesim.stderr" &
  local sim=$!
  pids+=("$sim")
  sleep 1
  (cd "$root/work" && exec "$bin/tidemark") 2> "$root/tidemark.stderr" &
  local rec=$!
  pids+=("$rec")
  sleep 4
  kill -TERM "$rec"
  local status=0
  wait "$rec" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$root/tidemark.stderr" >&2
    fail "$2: tidemark ended with status $status after SIGTERM"
  fi
  kill -INT "$sim"
  wait "$sim" || true
  rm -f "/dev/shm/$shm_name"

  local files
  files=$(find "$root/history/signals" -name 'signals.*.msgpack.xz' | wc -l)
  [ "$files" -eq 1 ] || fail "$2: expected one finished history file, found $files"
  "$bin/tidescan" > "$root/records.jsonl" 2> "$root/tidescan.stderr" ||
    { cat "$root/tidescan.stderr" >&2; fail "$2: tidescan failed"; }
  local lines
  lines=$(wc -l < "$root/records.jsonl")
  head -n 1 "$root/records.jsonl" | grep -q '"type":"header"' || fail "$2: the first record is no header"
  tail -n 1 "$root/records.jsonl" | grep -q '"type":"footer"' || fail "$2: the last record is no footer"
  [ "$lines" -ge 4 ] || fail "$2: tidescan printed only $lines records"
  echo "$2: tidescan read $lines records written by tidemark"
}

step "cmake --install into a temporary prefix"
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" > "$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }
for file in share/doc/tidemark/README.md share/doc/tidemark/copyright share/doc/tidemark/changelog.gz \
            lib/systemd/system/tidemark.service lib/tmpfiles.d/tidemark.conf lib/sysusers.d/tidemark.conf; do
  [ -s "$prefix/$file" ] || fail "not installed: $file"
done
cmp -s "$source/README.md" "$prefix/share/doc/tidemark/README.md" || fail "the installed README differs"
for program in "$prefix"/bin/*; do
  name=$(basename "$program")
  page=$prefix/share/man/man1/$name.1.gz
  [ -s "$page" ] || fail "no man page for $name"
  zcat "$page" | grep "^$name \\\\- " > /dev/null || fail "the man page of $name does not name it"
  zcat "$page" | grep 'Print help information' > /dev/null || fail "the man page of $name lacks the program's options"
done
grep -qx "ExecStart=$prefix/bin/tidemark" "$prefix/lib/systemd/system/tidemark.service" ||
  fail "the installed unit does not run $prefix/bin/tidemark"
check_versions "$prefix/bin"
round_trip "$prefix/bin" installed

step "cpack -G DEB"
arch=$(dpkg --print-architecture)
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/pkg" > "$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$tmp/pkg/tidemark_${version}_$arch.deb
[ -f "$deb" ] || { ls "$tmp/pkg"; fail "no package named $(basename "$deb")"; }
[ "$(dpkg-deb -f "$deb" Package)" = tidemark ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version field: $(dpkg-deb -f "$deb" Version)"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture field"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 liblzma5; do
  [[ ", $depends" == *", $lib "* ]] || fail "Depends lacks $lib"
done
dpkg-deb -I "$deb" | grep -w postinst > /dev/null || fail "the package has no postinst"
dpkg-deb -c "$deb" | awk '{print $6}' > "$tmp/contents"
for file in "${required_programs[@]/#/./usr/bin/}" \
            "${required_programs[@]/#/./usr/share/man/man1/}" \
            ./usr/share/doc/tidemark/README.md ./usr/share/doc/tidemark/copyright \
            ./usr/share/doc/tidemark/changelog.gz ./usr/lib/systemd/system/tidemark.service \
            ./usr/lib/tmpfiles.d/tidemark.conf ./usr/lib/sysusers.d/tidemark.conf; do
  case $file in */man1/*) file=$file.1.gz ;; esac
  grep -qx -- "$file" "$tmp/contents" || fail "the package lacks $file"
done
if grep -v -e '^\./usr/' -e '^\./$' "$tmp/contents"; then fail "the package has files outside /usr"; fi

step "the package, extracted with dpkg-deb -x"
extracted=$tmp/extracted
dpkg-deb -x "$deb" "$extracted"
check_versions "$extracted/usr/bin"
round_trip "$extracted/usr/bin" extracted

step "lintian"
status=0
lintian --fail-on error "$deb" > "$tmp/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$tmp/lintian.log" || echo "lintian: no error, no warning"
[ "$status" -eq 0 ] || fail "lintian reports an error (above)"

step "systemd-analyze verify"
unit=$extracted/usr/lib/systemd/system/tidemark.service
if ! command -v systemd-analyze > /dev/null; then
  echo "SKIPPED: systemd-analyze is not installed (Debian package systemd)"
elif [ ! -e /lib/systemd/system/sysinit.target ]; then
  echo "SKIPPED: no systemd units on this machine to verify the unit against"
else
  # An image of the installed system: the package, the units it needs from
  # this machine's systemd and the commands the unit runs.
  image=$tmp/image
  cp -a "$extracted" "$image"
  cp -rn /lib/systemd/system/. "$image/usr/lib/systemd/system/"
  mkdir -p "$image/etc"
  while read -r command; do
    mkdir -p "$image$(dirname "$command")"
    [ -e "$image$command" ] || cp "$command" "$image$command"
  done < <(sed -n 's/^Exec[A-Za-z]*=[-+!@:]*\([^ ]*\).*/\1/p' "$unit")
  if ! systemd-analyze verify --root="$image" --man=no "$image/usr/lib/systemd/system/tidemark.service" \
       > "$tmp/verify.log" 2>&1 || [ -s "$tmp/verify.log" ]; then
    cat "$tmp/verify.log"
    fail "systemd-analyze verify"
  fi
  echo "systemd-analyze verify: no complaint"
  systemd-analyze security --offline=yes --root="$image" \
    "$image/usr/lib/systemd/system/tidemark.service" 2>/dev/null | grep 'Overall exposure' || true
fi

step "the README shows the unit's command"
exec_start=$(grep '^ExecStart=' "$unit")
[ "$exec_start" = "ExecStart=/usr/bin/tidemark" ] || fail "the packaged unit runs '$exec_start'"
grep -qxF "$exec_start" "$source/README.md" || fail "README.md does not show the line '$exec_start'"
for line in "$(grep '^ExecReload=' "$unit")" "$(grep '^WorkingDirectory=' "$unit")" \
            $(grep '^Environment=' "$unit"); do
  grep -qxF "$line" "$source/README.md" || fail "README.md does not show the unit's line '$line'"
done

echo "package test passed"
