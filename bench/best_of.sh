# Sourced by the benchmark scripts: times commands over several runs,
# interleaved so that a change in the machine's load hits all alike.
#
#   declare -A cmds=([name]="command line" ...) wall cpu
#   names=(name ...)
#   best_of RUNS      fills wall[name] and cpu[name] with the best wall and
#                     CPU (user + system) seconds of RUNS runs
# Needs /usr/bin/time.

best_of() {
  local runs=$1 n w u s c tfile
  tfile=$(mktemp)
  for _ in $(seq "$runs"); do
    for n in "${names[@]}"; do
      /usr/bin/time -f "%e %U %S" -o "$tfile" ${cmds[$n]} > /dev/null
      read -r w u s < <(tail -n 1 "$tfile")
      c=$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')
      if [ -z "${wall[$n]:-}" ] || awk -v a="$w" -v b="${wall[$n]}" 'BEGIN { exit !(a < b) }'; then wall[$n]=$w; fi
      if [ -z "${cpu[$n]:-}" ] || awk -v a="$c" -v b="${cpu[$n]}" 'BEGIN { exit !(a < b) }'; then cpu[$n]=$c; fi
    done
  done
  rm -f "$tfile"
}
