# Sourced by the benchmarks: measuring in rounds, and ratios over them.
#
# A benchmark times its own commands and the reference tool's side by side,
# in one hyperfine run per round, all of them in every round; the rounds
# follow one another, so a change in the machine's load falls on both
# sides. A round's ratio is computed from that round's median times. What
# is reported is the median of the rounds' ratios, with the lowest and the
# highest as the spread, and the median time of each command.

BENCH_ROUNDS=${BENCH_ROUNDS:-7}

# bench_idlest_cpu: of the CPUs this process may run on, the one that was
# idle longest over the last second.
bench_idlest_cpu() {
  local allowed
  allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
  { cat /proc/stat; sleep 1; echo next; cat /proc/stat; } | awk -v allowed="$allowed" '
    BEGIN {
      n = split(allowed, ranges, ",")
      for (i = 1; i <= n; ++i) {
        if (split(ranges[i], ends, "-") == 1) ends[2] = ends[1]
        for (c = ends[1]; c <= ends[2]; ++c) ok[c] = 1
      }
    }
    $1 == "next" { second = 1 }
    $1 ~ /^cpu[0-9]+$/ {
      c = substr($1, 4) + 0
      if (second) idle[c] += $5 + $6; else idle[c] -= $5 + $6
    }
    END {
      best = -1
      for (c in ok) if (c in idle && (best < 0 || idle[c] > idle[best])) best = c
      print best < 0 ? 0 : best
    }'
}

# BENCH_CPUS (a taskset list such as 4 or 4-7): where hyperfine and so every
# measured command run. By default the one CPU that is idlest when the
# benchmark starts: both sides on a single core, as on the board, where
# treecheck's one process and tar -xJf's two (tar and its decoder child)
# share it, and less noise on a shared machine. "any": not pinned.
BENCH_CPUS=${BENCH_CPUS:-$(bench_idlest_cpu)}
[ "$BENCH_CPUS" != any ] || BENCH_CPUS=

# bench_rounds_script FILE OUT_DIR HYPERFINE_ARGUMENTS...: writes a bash
# script that runs hyperfine BENCH_ROUNDS times with the arguments, the
# results of round N in OUT_DIR/round-N.json. It runs on the host or, copied
# there, inside the board simulator.
bench_rounds_script() {
  local file=$1 out=$2
  shift 2
  {
    echo '#!/bin/bash'
    echo 'set -euo pipefail'
    printf 'mkdir -p %q\n' "$out"
    printf 'for round in $(seq %d); do\n' "$BENCH_ROUNDS"
    printf '  echo "round $round of %d"\n' "$BENCH_ROUNDS"
    printf '  '
    [ -z "$BENCH_CPUS" ] || printf 'taskset -c %q ' "$BENCH_CPUS"
    printf 'hyperfine -N --style basic --export-json %q/round-$round.json' "$out"
    printf ' %q' "$@"
    echo
    echo 'done'
  } >"$file"
}

# bench_rounds OUT_DIR HYPERFINE_ARGUMENTS...: the rounds, here.
bench_rounds() {
  local out=$1
  shift
  bench_rounds_script "$out.sh" "$out" "$@"
  bash "$out.sh"
}

# bench_round_medians DIR: for each round, the median times (s) of its
# commands in command order, one round a line.
bench_round_medians() {
  local file found=0
  for file in "$1"/round-*.json; do
    [ -s "$file" ] || continue
    found=1
    grep -o '"median": *[0-9.eE+-]*' "$file" | sed 's/.*: *//' | paste -sd' '
  done
  [ "$found" -eq 1 ] || { echo "no hyperfine results in $1" >&2; return 1; }
}

# bench_ratio NAME BAR EXPRESSION DIR [TIMES]: the ratio EXPRESSION, an awk
# expression over m[1], m[2], ... (the medians of one round's commands, in
# seconds), for each round in DIR; prints its median, spread and verdict
# against "at most BAR". TIMES lists the command numbers whose median times
# are shown beside it (default: all).
bench_ratio() {
  local name=$1 bar=$2 expression=$3 dir=$4 times=${5:-}
  bench_round_medians "$dir" | awk -v name="$name" -v bar="$bar" -v times="$times" '
    function median(values, count,   sorted, i, j, t) {
      for (i = 1; i <= count; ++i) sorted[i] = values[i]
      for (i = 2; i <= count; ++i)
        for (j = i; j > 1 && sorted[j - 1] > sorted[j]; --j) {
          t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t
        }
      return count % 2 ? sorted[(count + 1) / 2] : (sorted[count / 2] + sorted[count / 2 + 1]) / 2
    }
    function shown(seconds) {
      return seconds < 1 ? sprintf("%.1f ms", seconds * 1000) : sprintf("%.3f s", seconds)
    }
    {
      n = split($0, m, " ")
      ratio[NR] = '"$expression"'
      if (NR == 1 || ratio[NR] < low) low = ratio[NR]
      if (NR == 1 || ratio[NR] > high) high = ratio[NR]
      for (i = 1; i <= n; ++i) time[i, NR] = m[i]
      commands = n
    }
    END {
      r = median(ratio, NR)
      if (times == "") for (i = 1; i <= commands; ++i) times = times (i > 1 ? " " : "") i
      k = split(times, which, " ")
      list = ""
      for (c = 1; c <= k; ++c) {
        for (i = 1; i <= NR; ++i) one[i] = time[which[c], i]
        list = list (c > 1 ? ", " : "") shown(median(one, NR))
      }
      printf "%s: ratio %.3f (median of %d rounds, spread %.3f to %.3f; median times %s), bar <= %s: %s\n",
             name, r, NR, low, high, list, bar, r <= bar ? "met" : "NOT MET"
    }'
}
