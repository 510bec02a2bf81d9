#!/usr/bin/env bash
# Refuses an #include that points to a higher layer. The layers, lowest
# first, and the include folders (modules) each one holds:
#
#   0 base      util json async store identity secure platform
#   1 protocol  ipc
#   2 node      filenames discovery transfer web, and above them node
#   3 program   cli tui service
#
# A file's layer is the folder after src/ or tests/ in its path
# (wf-core/src/base/..., wf-ipc/tests/protocol/..., wf-cli/src/program/...).
# A file may include its own layer and those below it. Inside the node
# layer, the sources of transfer, web, discovery and filenames include
# nothing of node/: the peer node is built on them, not beside them (the web
# server reaches the node through web/web_host.h). Their tests may start a
# node to drive them. Includes without a
# folder ("run_program.h") are the test's own helpers beside it. A folder
# the table does not know is refused too, so a new module is placed on
# purpose. Prints each offending file:line and exits 1.
#
#   cmake/check_layers.sh [source root]
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root"

find wf-core wf-ipc wf-cli -path '*/src/*' -o -path '*/tests/*' | grep -E '\.(h|cpp)$' | sort |
awk '
BEGIN {
  split("base protocol node program", names, " ")
  for (i = 1; i <= 4; i++) rank[names[i]] = i - 1
  n = split("util json async store identity secure platform", m, " ")
  for (i = 1; i <= n; i++) module[m[i]] = 0
  module["ipc"] = 1
  n = split("node transfer filenames discovery web", m, " ")
  for (i = 1; i <= n; i++) module[m[i]] = 2
  # The modules above others of their own layer, for the sources.
  upper["node"] = 1
  n = split("cli tui service", m, " ")
  for (i = 1; i <= n; i++) module[m[i]] = 3
  bad = 0
}
{
  file = $0
  if (!match(file, /\/(src|tests)\/[^\/]+\//)) next
  layer = substr(file, RSTART, RLENGTH)
  is_source = (layer ~ /^\/src\//)
  sub(/^\/(src|tests)\//, "", layer); sub(/\/$/, "", layer)
  # The module: the folder after the layer folder.
  own = substr(file, RSTART + RLENGTH); sub(/\/.*$/, "", own)
  if (!(layer in rank)) {
    printf "%s: not inside a layer folder (base, protocol, node, program)\n", file
    bad = 1; next
  }
  line_no = 0
  while ((getline text < file) > 0) {
    line_no++
    if (text !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
    inc = text; sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
    if (index(inc, "/") == 0) continue
    top = inc; sub(/\/.*$/, "", top)
    if (!(top in module)) {
      printf "%s:%d: includes \"%s\" from folder \"%s\", which no layer holds\n", file, line_no, inc, top
      bad = 1
    } else if (module[top] > rank[layer]) {
      printf "%s:%d: the %s layer includes \"%s\" of the %s layer above it\n", file, line_no, layer, inc, names[module[top] + 1]
      bad = 1
    } else if (is_source && module[top] == rank[layer] && upper[top] > upper[own]) {
      printf "%s:%d: the %s module includes \"%s\" of the %s module above it\n", file, line_no, own, inc, top
      bad = 1
    }
  }
  close(file)
}
END { exit bad }
'
