# SPDX-License-Identifier: MIT
# Sourced by the DOSBox tests.  dosbox_run WORK DOSBOX LINE...: DOSBox without a display, with
# WORK/c as C: and WORK/d as D:, runs the LINEs from C: (a batch file entered with CALL, so that
# DOSBox comes back to the EXIT after them), WORK/home as its HOME; a DOSBox that fails or still
# runs after 120 s (a program that hung) is told with what it printed, and status 1.
dosbox_run() {
  local work=$1 dosbox=$2 status=0
  shift 2
  mkdir -p "$work/home"
  {
    printf '[cpu]\ncore=auto\ncycles=max\n[autoexec]\n'
    printf 'mount c "%s"\nmount d "%s"\nc:\n' "$work/c" "$work/d"
    printf '%s\n' "$@" exit
  } >"$work/run.conf"
  HOME=$work/home SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
    timeout -k 10 120 "$dosbox" -conf "$work/run.conf" -noconsole >"$work/dosbox.log" 2>&1 ||
    status=$?
  if [ $status != 0 ]; then
    echo "DOSBox ended with status $status (124: still running after 120 s, a program hung):"
    cat "$work/dosbox.log"
    return 1
  fi
}
