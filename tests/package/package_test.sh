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
#   4. systemd-analyze verify accepts the units (the recorder's with
#      Type=notify, the retention service and timer, the trend server's), and
#      the units run the commands that the README shows; the trend server's
#      unit serves on loopback only, hardened, and is never enabled by the
#      package;
#   5. the man pages teach: every section, no "???", no warning from man or
#      lexgrog; tidesim's page has every option of its subcommands;
#   6. the logrotate file passes logrotate --debug, and a rotation while the
#      recorder logs loses no line;
#   7. the retention script removes exactly the old finished history files;
#   8. (as root) a recorder started as the unit starts it, after a manual run
#      as root left a root-owned log file, still starts.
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
            lib/systemd/system/tidemark.service lib/tmpfiles.d/tidemark.conf lib/sysusers.d/tidemark.conf \
            lib/systemd/system/tidemark-retention.service lib/systemd/system/tidemark-retention.timer \
            lib/systemd/system/tidetrend.service \
            lib/tidemark/tidemark-prestart lib/tidemark/tidemark-retention etc/logrotate.d/tidemark; do
  [ -s "$prefix/$file" ] || fail "not installed: $file"
done
for script in tidemark-prestart tidemark-retention; do
  [ -x "$prefix/lib/tidemark/$script" ] || fail "lib/tidemark/$script is not executable"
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
            ./usr/lib/tmpfiles.d/tidemark.conf ./usr/lib/sysusers.d/tidemark.conf \
            ./usr/lib/systemd/system/tidemark-retention.service ./usr/lib/systemd/system/tidemark-retention.timer \
            ./usr/lib/systemd/system/tidetrend.service \
            ./usr/lib/tidemark/tidemark-prestart ./usr/lib/tidemark/tidemark-retention ./etc/logrotate.d/tidemark; do
  case $file in */man1/*) file=$file.1.gz ;; esac
  grep -qx -- "$file" "$tmp/contents" || fail "the package lacks $file"
done
if grep -v -e '^\./usr/' -e '^\./$' -e '^\./etc/$' -e '^\./etc/logrotate\.d/$' -e '^\./etc/logrotate\.d/tidemark$' \
     "$tmp/contents"; then
  fail "the package has files outside /usr beside its logrotate file"
fi
dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles > "$tmp/conffiles"
[ "$(cat "$tmp/conffiles")" = /etc/logrotate.d/tidemark ] || fail "conffiles: $(cat "$tmp/conffiles")"
description=$(dpkg-deb -f "$deb" Description)
for program in "${required_programs[@]}"; do
  [[ "$description" == *"$program"* ]] || fail "the package description does not name $program"
done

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
  units=("$unit" "$extracted/usr/lib/systemd/system/tidemark-retention.service"
         "$extracted/usr/lib/systemd/system/tidemark-retention.timer"
         "$extracted/usr/lib/systemd/system/tidetrend.service")
  while read -r command; do
    mkdir -p "$image$(dirname "$command")"
    [ -e "$image$command" ] || cp "$command" "$image$command"
  done < <(sed -n 's/^Exec[A-Za-z]*=[-+!@:]*\([^ ]*\).*/\1/p' "${units[@]}")
  for u in "${units[@]}"; do
    if ! systemd-analyze verify --root="$image" --man=no "$image/usr/lib/systemd/system/$(basename "$u")" \
         > "$tmp/verify.log" 2>&1 || [ -s "$tmp/verify.log" ]; then
      cat "$tmp/verify.log"
      fail "systemd-analyze verify $(basename "$u")"
    fi
  done
  echo "systemd-analyze verify: no complaint about ${units[*]##*/}"
  systemd-analyze security --offline=yes --root="$image" \
    "$image/usr/lib/systemd/system/tidemark.service" 2>/dev/null | grep 'Overall exposure' || true
fi
for line in Type=notify WatchdogSec=30 UMask=0027 SyslogLevelPrefix=yes \
            ExecStartPre=+/usr/lib/tidemark/tidemark-prestart; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
# The timer is off until the administrator enables it: the package never does.
if grep -q 'tidemark-retention' "$source/packaging/postinst"; then fail "postinst touches the retention timer"; fi
# So is the trend server, which serves on loopback only, as a user of the
# group qelbox that can only read the history.
trend_unit=$extracted/usr/lib/systemd/system/tidetrend.service
for line in "ExecStart=/usr/bin/tidetrend --serve --listen 127.0.0.1:8640" DynamicUser=yes \
            SupplementaryGroups=qelbox ReadOnlyPaths=/qelbox ProtectSystem=strict NoNewPrivileges=yes \
            IPAddressDeny=any IPAddressAllow=localhost "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" \
            CapabilityBoundingSet= "SystemCallFilter=~@privileged" Nice=10; do
  grep -qxF "$line" "$trend_unit" || fail "tidetrend.service lacks $line"
done
if grep -v '^[[:space:]]*#' "$source/packaging/postinst" | grep -E '\<(enable|start)\>.*tidetrend'; then
  fail "postinst enables or starts tidetrend.service"
fi
grep -qxF "$(grep '^ExecStart=' "$trend_unit")" "$source/README.md" ||
  fail "README.md does not show tidetrend.service's line '$(grep '^ExecStart=' "$trend_unit")'"
grep -qF 'systemctl enable --now tidetrend' "$source/README.md" || fail "README.md does not say how to enable tidetrend"

step "the README shows the unit's command"
exec_start=$(grep '^ExecStart=' "$unit")
[ "$exec_start" = "ExecStart=/usr/bin/tidemark" ] || fail "the packaged unit runs '$exec_start'"
grep -qxF "$exec_start" "$source/README.md" || fail "README.md does not show the line '$exec_start'"
for line in "$(grep '^ExecReload=' "$unit")" "$(grep '^WorkingDirectory=' "$unit")" \
            $(grep -e '^Environment=' -e '^Type=' -e '^WatchdogSec=' -e '^UMask=' -e '^ExecStartPre=' "$unit"); do
  grep -qxF "$line" "$source/README.md" || fail "README.md does not show the unit's line '$line'"
done

step "the man pages teach"
for program in "${required_programs[@]}"; do
  page=$extracted/usr/share/man/man1/$program.1.gz
  zcat "$page" > "$tmp/$program.1"
  for section in DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx "\\.SH \"\\?$section\"\\?" "$tmp/$program.1" || fail "the man page of $program has no $section"
  done
  for variable in QELBOX_ROOT QELBOX_SHM_NAME TIDEMARK_LOG; do
    grep -q "$variable" "$tmp/$program.1" || fail "the man page of $program does not explain $variable"
  done
  if grep -n '???' "$tmp/$program.1"; then fail "the man page of $program has '???'"; fi
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null) || fail "man cannot show $program.1"
  [ -z "$warnings" ] || { echo "$warnings"; fail "man --warnings on $program.1"; }
  lexgrog "$page" > "$tmp/lexgrog" || fail "lexgrog cannot read $program.1"
  grep -q "\"$program - " "$tmp/lexgrog" || { cat "$tmp/lexgrog"; fail "lexgrog: $program.1"; }
done
for program in tidescan tidetrend; do
  grep -qx '\.SH DATES' "$tmp/$program.1" || fail "the man page of $program does not give the date forms"
done
grep -q 'rotate' "$tmp/tidemark.1" && grep -q 'flock' "$tmp/tidemark.1" ||
  fail "the man page of tidemark does not name the control files and the lock"
MANWIDTH=200 man -l "$extracted/usr/share/man/man1/tidetrend.1.gz" 2> /dev/null > "$tmp/tidetrend.txt"
grep -q 'tidetrend \[OPTIONS\]' "$tmp/tidetrend.txt" || fail "the man page of tidetrend does not say tidetrend"
if grep -q 'tidemark \[OPTIONS\]' "$tmp/tidetrend.txt"; then fail "the man page of tidetrend says tidemark"; fi
# tidesim's subcommands and every option they take (which help2man cannot see).
for sub in init run; do
  grep -q "tidesim $sub" "$tmp/tidesim.1" || fail "the man page of tidesim lacks its subcommand $sub"
  for option in $("$extracted/usr/bin/tidesim" "$sub" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    case $option in --help|--version|--log-level) continue ;; esac
    grep -qF -- "${option//-/\\-}" "$tmp/tidesim.1" || fail "the man page of tidesim lacks $sub $option"
  done
done
echo "man pages: every section, no '???', no warnings"

step "logrotate"
logrotate_file=$extracted/etc/logrotate.d/tidemark
if ! command -v logrotate > /dev/null; then
  echo "SKIPPED: logrotate is not installed (Debian package logrotate)"
else
  # The packaged file, run for a root and a user of this test's own. The
  # recorder logs during the rotations (each "rotate" request logs lines);
  # afterwards every line is in exactly one of the files and the last ones
  # are in the new file.
  lr_root=$tmp/lr-root
  mkdir -p "$lr_root/log"
  sed -e "s|/qelbox/|$lr_root/|g" -e "s/qelbox qelbox/$(id -un) $(id -gn)/g" "$logrotate_file" > "$tmp/logrotate.conf"
  [ "$(grep -c "$lr_root/log/" "$tmp/logrotate.conf")" -eq 2 ] || fail "the logrotate file names other paths"
  logrotate --debug --state "$tmp/logrotate.state" "$tmp/logrotate.conf" > "$tmp/logrotate-debug.log" 2>&1 ||
    { cat "$tmp/logrotate-debug.log"; fail "logrotate --debug"; }
  if grep -i -e 'error' "$tmp/logrotate-debug.log"; then fail "logrotate --debug reports an error"; fi
  export QELBOX_ROOT=$lr_root QELBOX_SHM_NAME=$shm_name
  "$extracted/usr/bin/tidesim" init --analog-inputs 2 --digital 2 2> /dev/null
  "$extracted/usr/bin/tidesim" run 2> /dev/null &
  sim=$!
  pids+=("$sim")
  mkdir -p "$lr_root/work"
  (cd "$lr_root/work" && exec "$extracted/usr/bin/tidemark") 2> "$lr_root/tidemark.stderr" &
  rec=$!
  pids+=("$rec")
  rotations=6
  for i in $(seq 1 $rotations); do
    sleep 0.7
    touch "$lr_root/work/rotate"
    sleep 0.3
    logrotate --force --state "$tmp/logrotate.state" "$tmp/logrotate.conf" ||
      fail "logrotate --force (rotation $i)"
  done
  sleep 2
  kill -TERM "$rec"
  wait "$rec" || { cat "$lr_root/tidemark.stderr"; fail "tidemark ended badly during the rotations"; }
  kill -INT "$sim"
  wait "$sim" || true
  rm -f "/dev/shm/$shm_name"
  ls "$lr_root/log" > "$tmp/rotated"
  [ "$(grep -c '^tidemark\.log\.' "$tmp/rotated")" -ge 3 ] || { cat "$tmp/rotated"; fail "too few rotated logs"; }
  all_lines() {
    for f in "$lr_root"/log/tidemark.log*; do
      case $f in *.gz) zcat "$f" ;; *) cat "$f" ;; esac
    done
  }
  # Every terminal line (Info and above) is also in the files, once.
  grep -o '\] .*' "$lr_root/tidemark.stderr" | sort > "$tmp/stderr-lines"
  all_lines | grep -e '\[INFO\]' -e '\[WARN\]' -e '\[ERROR\]' | grep -o '\] .*' | sort > "$tmp/file-lines"
  cmp -s "$tmp/stderr-lines" "$tmp/file-lines" ||
    { diff "$tmp/stderr-lines" "$tmp/file-lines" | head; fail "lines lost or doubled by the rotations"; }
  # Each history file but the last was closed by a "rotate" request.
  files=$(find "$lr_root/history/signals" -name 'signals.*.msgpack.xz' | wc -l)
  [ "$files" -ge 3 ] && [ "$(grep -c 'forced rotation, will close' "$tmp/file-lines")" -eq $((files - 1)) ] ||
    fail "rotation lines: $(grep -c 'forced rotation, will close' "$tmp/file-lines") for $files files"
  grep -q '\[INFO\] quit$' "$lr_root/log/tidemark.log" || fail "the last lines are not in the new tidemark.log"
  echo "logrotate: $rotations rotations while the recorder logged, $(wc -l < "$tmp/file-lines") lines, none lost"
fi

step "retention"
retention=$extracted/usr/lib/tidemark/tidemark-retention
rt_root=$tmp/rt-root
history=$rt_root/history/signals
mkdir -p "$history"
old=$(date -d '-100 days' '+%Y%m%d%H%M%S')
recent=$(date -d '-2 days' '+%Y%m%d%H%M%S')
# name | last written (days ago) | removed with 90 days kept. The age is the
# file's last change, not its name: a far-future name (a clock that was wrong
# once) goes once it is old, an old name written lately stays.
cases="signals.$old.msgpack.xz|100|yes
signals.${old}_001.msgpack.xz|100|yes
signals.$old.jsons.xz|100|yes
signals.99991231235959.msgpack.xz|100|yes
signals.$recent.msgpack.xz|2|no
signals.$recent.jsons.xz|2|no
signals.${old}_004.msgpack.xz|2|no
signals.$old.msgpack_|100|no
signals.$old.msgpack.xz_|100|no
signals.$old.jsons_|100|no
signals.$old.msgpack|100|no
signals.lock|100|no
notes.$old.msgpack.xz|100|no
signals.2024.msgpack.xz|100|no
signals.$old.msgpack.xz.bak|100|no"
while IFS='|' read -r name days removed; do
  echo "$name" > "$history/$name"
  touch -d "-$days days" "$history/$name"
done <<< "$cases"
mkdir "$history/signals.${old}_002.msgpack.xz"   # a directory with a history name
ln -s "$tmp/contents" "$history/signals.${old}_003.msgpack.xz"  # a link with a history name
status=0
QELBOX_ROOT=$rt_root TIDEMARK_KEEP_DAYS= "$retention" > "$tmp/retention.out" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "retention without TIDEMARK_KEEP_DAYS ended with $status"
QELBOX_ROOT=$rt_root TIDEMARK_KEEP_DAYS=90 "$retention" > "$tmp/retention.out" 2>&1 ||
  { cat "$tmp/retention.out"; fail "retention failed"; }
cat "$tmp/retention.out"
while IFS='|' read -r name days removed; do
  if [ "$removed" = yes ]; then
    [ ! -e "$history/$name" ] || fail "retention kept $name"
    grep -q "^removed $name " "$tmp/retention.out" || fail "retention did not log the removal of $name"
  else
    [ -e "$history/$name" ] || fail "retention removed $name"
  fi
done <<< "$cases"
[ -d "$history/signals.${old}_002.msgpack.xz" ] && [ -L "$history/signals.${old}_003.msgpack.xz" ] &&
  [ -e "$tmp/contents" ] || fail "retention removed a directory or a link"
grep -q "removed 4 files" "$tmp/retention.out" || fail "retention summary"

step "a manual run as root does not lock the service out"
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv > /dev/null; then
  echo "SKIPPED: needs root and setpriv to run the recorder as the service's user"
else
  # An image with the package's user and directories, a root-owned log and
  # lock left by a manual run; the recorder started as the unit starts it:
  # the ExecStartPre helper as root, then tidemark as qelbox.
  sys=$tmp/sysroot
  mkdir -p "$sys/etc"
  cp -a "$extracted/usr" "$sys/"
  systemd-sysusers --root="$sys" tidemark.conf > /dev/null 2>&1 || fail "systemd-sysusers"
  systemd-tmpfiles --root="$sys" --create tidemark.conf > /dev/null 2>&1 || fail "systemd-tmpfiles"
  uid=$(awk -F: '$1 == "qelbox" {print $3}' "$sys/etc/passwd")
  gid=$(awk -F: '$1 == "qelbox" {print $4}' "$sys/etc/passwd")
  [ -n "$uid" ] && [ "$(stat -c %u "$sys/qelbox/log")" = "$uid" ] || fail "no qelbox user in the image"
  [ "$(stat -c %a "$sys/qelbox/log")" = 2770 ] && [ "$(stat -c %a "$sys/qelbox/history/signals")" = 750 ] ||
    fail "tmpfiles modes: $(stat -c '%n %a' "$sys/qelbox/log" "$sys/qelbox/history/signals")"
  chmod 755 "$tmp" "$sys"
  printf 'AI_1=D\nDI_1=B\n' > "$sys/qelbox/iorsh.mem"
  printf 'G_Operation=W\n' > "$sys/qelbox/memsh.mem"
  prestart=$(sed -n 's/^ExecStartPre=+//p' "$unit")
  run_as_service() {  # label: tidemark as the unit runs it, for 3 s; its status
    local status=0
    mkdir -p "$sys/run/tidemark" && chown "$uid:$gid" "$sys/run/tidemark"
    (cd "$sys/run/tidemark" && umask 0027 &&
       exec setpriv --reuid="$uid" --regid="$gid" --clear-groups \
         env QELBOX_ROOT="$sys/qelbox" QELBOX_SHM_NAME="$shm_name" "$sys/usr/bin/tidemark") \
      2> "$tmp/service-$1.stderr" &
    local rec=$!
    pids+=("$rec")
    sleep 3
    kill -TERM "$rec" 2> /dev/null || true
    wait "$rec" || status=$?
    rm -f "/dev/shm/$shm_name"
    return "$status"
  }
  leave_root_owned_files() {
    (umask 0077 && echo "manual run" >> "$sys/qelbox/log/tidemark.log")
    chown root:root "$sys/qelbox/log/tidemark.log"
  }
  leave_root_owned_files
  # Without the helper the service's user cannot open them: the lock-out.
  status=0
  run_as_service without || status=$?
  [ "$status" -eq 101 ] || { cat "$tmp/service-without.stderr"; fail "expected the lock-out (101), got $status"; }
  leave_root_owned_files
  QELBOX_ROOT=$sys/qelbox "$sys$prestart" > "$tmp/prestart.out" || fail "the ExecStartPre helper failed"
  [ "$(stat -c %u:%g "$sys/qelbox/log/tidemark.log")" = "$uid:$gid" ] || fail "the helper left root's files"
  run_as_service with || { cat "$tmp/service-with.stderr"; fail "the recorder did not start after the helper"; }
  find "$sys/qelbox/history/signals" -name 'signals.*.msgpack.xz' | grep -q . || fail "nothing recorded"
  [ "$(stat -c %a "$(find "$sys/qelbox/history/signals" -name 'signals.*.msgpack.xz' | head -n 1)")" = 640 ] ||
    fail "history files are not 0640 under UMask=0027"
  echo "a root-owned log and lock: 101 without the helper, a clean run with it"
fi

echo "package test passed"
