#!/usr/bin/env bash
# Checks that the shared library exports exactly the eleven ABM calls and
# nothing else of ours (the toolchain's own _init/_fini and the like aside).
set -euo pipefail
library="$1"
expected="ABMAddItem ABMDeleteViewItem ABMExpandGroup ABMFreeGroup ABMFreeItem ABMFreeView ABMGetViewCount ABMGetViewItem ABMInitView ABMInitialize ABMTerminate"
actual="$(nm -D --defined-only "$library" | awk '{print $3}' \
  | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort | tr '\n' ' ' | sed 's/ $//')"
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual"
  echo "expected: $expected"
  exit 1
fi
echo "exports: the eleven ABM calls only"
