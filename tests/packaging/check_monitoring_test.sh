#!/usr/bin/env bash
# scripts/check-monitoring over copies of packaging/monitoring, each changed in one way: the
# unchanged folder passes, and any series a rule, a rule test or a panel reads that the node does
# not export fails the check, naming the series; the names come from the node's metrics text.
# Usage: check_monitoring_test.sh SOURCE_DIR METRICS_PROGRAM (the built vtq-metrics-sample)
set -euo pipefail
src=$1 sample=$2

command -v promtool >/dev/null ||
  { echo "FAIL: promtool is missing; scripts/setup installs it (package prometheus)" >&2; exit 1; }
command -v python3 >/dev/null ||
  { echo "FAIL: python3 is missing; scripts/setup installs it" >&2; exit 1; }
python3 -c 'import yaml' 2>/dev/null ||
  { echo "FAIL: the Python module yaml is missing; scripts/setup installs it (python3-yaml)" >&2; exit 1; }
[ -x "$sample" ] || { echo "FAIL: $sample is not built" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vtq-check-monitoring-test.XXXXXX")

# Replaces text in one file of the copy (in the current folder), and fails when nothing matched,
# so that no row passes for an edit that did not happen.
edit() {
  local file=$1 from=$2 to=$3
  python3 - "$file" "$from" "$to" <<'PY'
import sys
path, old, new = sys.argv[1:]
text = open(path, encoding="utf-8").read()
if old not in text:
    sys.exit(f"the row's edit does not apply: no {old!r} in {path}")
open(path, "w", encoding="utf-8").write(text.replace(old, new))
PY
}

# The rows: what each changes in its copy (run in the copy's folder; a row may write
# ../program to stand in for the node's metrics text), whether the check passes, and the line
# its output must hold.
unchanged() { :; }
rule_reads_missing() {
  edit alerts.yml 'vtq_data_free_bytes < 1073741824' 'vtq_data_dir_free_bytes < 1073741824'
}
rule_test_feeds_missing() {
  edit alerts_test.yml "vtq_outcomes_pending{instance=\"n2\"}" "vtq_outcome_pending{instance=\"n2\"}"
}
panel_reads_missing() {
  edit dashboard.json 'vtq_tasks_completed_today{' 'vtq_tasks_done_today{'
}
panel_reads_recording_rule() {
  cat >>alerts.yml <<'YML'

  - name: vtq-recorded
    rules:
      - record: instance:vtq_tasks_finished:rate5m
        expr: sum by (instance) (rate(vtq_tasks_finished_total[5m]))
YML
  edit dashboard.json 'vtq_tasks_completed_today{' 'instance:vtq_tasks_finished:rate5m{'
}
node_drops_a_series() {
  printf '#!/bin/sh\n"%s" | grep -v vtq_outcomes_pending\n' "$sample" >../program
  chmod +x ../program
}
snapshot_misses_a_series() {
  printf '#!/bin/sh\n"%s" | grep -v "^vtq_outcomes_pending "\n' "$sample" >../program
  chmod +x ../program
}
rows=(
  "unchanged|pass|read only the node's"
  "rule_reads_missing|fail|alerts.yml: alert VtqDataDiskLow reads vtq_data_dir_free_bytes, which the node does not export"
  "rule_test_feeds_missing|fail|input series reads vtq_outcome_pending, which the node does not export"
  "panel_reads_missing|fail|dashboard.json: panel 'Results today' reads vtq_tasks_done_today, which the node does not export"
  "panel_reads_recording_rule|pass|read only the node's"
  "node_drops_a_series|fail|alerts.yml: alert VtqOutcomesPendingGrowing reads vtq_outcomes_pending, which the node does not export"
  "snapshot_misses_a_series|fail|printed no sample of vtq_outcomes_pending"
)

failed=0
for row in "${rows[@]}"; do
  IFS='|' read -r name want line <<<"$row"
  dir=$work/$name
  mkdir -p "$dir"
  cp -r "$src/packaging/monitoring" "$dir/monitoring"
  if ! (cd "$dir/monitoring" && "$name") >"$dir/output" 2>&1; then
    echo "FAIL $name: $(cat "$dir/output")"
    failed=1
    continue
  fi
  program=$sample
  [ -x "$dir/program" ] && program=$dir/program
  rc=0
  "$src/scripts/check-monitoring" --metrics-program "$program" "$dir/monitoring" >"$dir/output" 2>&1 ||
    rc=$?
  got=pass
  [ "$rc" -eq 0 ] || got=fail
  if [ "$got" != "$want" ] || ! grep -qF -- "$line" "$dir/output"; then
    echo "FAIL $name: want $want with the line: $line"
    echo "got $got (exit $rc):"
    sed 's/^/  /' "$dir/output"
    failed=1
  else
    echo "ok $name"
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "(kept: $work)" >&2
  exit 1
fi
rm -rf "$work"
