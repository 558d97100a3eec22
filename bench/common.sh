# Shared by the shell benchmarks over the standard-library copy
# (capture_bench.sh, restore_bench.sh). Sourced, not run.
#
# Expects WORK (scratch directory) and BUILD (build directory of the native
# benchmarks) to be set by the caller.

# The copy of the tree to measure: SRC without site-packages, cut to MAX_MB
# (smallest files kept) when MAX_MB is set. Made once and reused while SRC and
# MAX_MB stay the same, so the benchmarks that share it measure the same files.
bench_prepare_data() {
  local src=$1 stamp="src=$1 max_mb=${MAX_MB:-}"
  DATA=$WORK/data
  if [[ -d $DATA && -f $WORK/data.stamp && $(cat "$WORK/data.stamp") == "$stamp" ]]; then
    return 0
  fi
  # Everything else in WORK was made from the old copy. Refuse to empty a
  # directory that does not look like one of ours.
  if [[ -d $WORK && ! -d $WORK/data && -n $(ls -A "$WORK") ]]; then
    echo "WORK=$WORK is not empty and holds no benchmark data: choose another WORK" >&2
    exit 1
  fi
  rm -rf "$WORK"
  mkdir -p "$DATA"
  tar -C "$src" --exclude=./site-packages -cf - . | tar -C "$DATA" -xf -
  if [[ -n ${MAX_MB:-} ]]; then
    find "$DATA" -type f -printf '%s %p\n' | sort -n |
      awk -v cap=$((MAX_MB << 20)) '{t += $1; if (t > cap) print substr($0, index($0, " ") + 1)}' |
      tr '\n' '\0' | xargs -0 -r rm -f
  fi
  echo "$stamp" >"$WORK/data.stamp"
}

bench_describe_data() {
  echo "data: $(find "$DATA" -type f | wc -l) files, $(find "$DATA" -type d | wc -l) dirs," \
    "$(find "$DATA" -type l | wc -l) symlinks, $(du -sb "$DATA" | cut -f1) bytes"
}

# Reads every file once so that all tools start from the page cache.
bench_warm() {
  find "$@" -type f -print0 | xargs -0 -r cat >/dev/null
}

# measure LABEL COMMAND...: one run; prints wall, CPU, CPU/wall and peak RSS;
# leaves the wall time in WALL and the command's stdout in $WORK/out.
measure() {
  local label=$1
  shift
  local t0 t1 elapsed user sys rss
  t0=$(date +%s.%N)
  if ! /usr/bin/time -f "%e %U %S %M" -o "$WORK/time" "$@" >"$WORK/out" 2>"$WORK/err"; then
    cat "$WORK/err" >&2
    exit 1
  fi
  t1=$(date +%s.%N)
  read -r elapsed user sys rss <"$WORK/time"
  WALL=$(echo "scale=3; w = $t1 - $t0; if (w < 0.001) w = 0.001; w" | bc)
  local cpu
  cpu=$(echo "$user + $sys" | bc)
  printf '%-44s wall %7.2f s  cpu %7.2f s  cpu/wall %4.2f  peak %5d MiB  (load %s)\n' "$label" "$WALL" "$cpu" \
    "$(echo "$cpu / $WALL" | bc -l)" "$((rss / 1024))" "$(cut -d' ' -f1 /proc/loadavg)"
}

ratio() { printf "%.2f" "$(echo "scale=4; $1 / $2" | bc)"; } # both are at least 0.001
