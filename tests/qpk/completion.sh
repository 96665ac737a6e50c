#!/usr/bin/env bash
# completion.sh COMPLETION: the bash completion written from qpk's command
# table, run as bash-completion runs it, on a table of command lines.
set -uo pipefail
completion=$1
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1090
source "$completion"
work=$(mktemp -d /tmp/qpk-completion.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/folder"
touch "$work/setup.exe" "$work/params.json"
cd "$work" || exit 1

# offers LINE: what completing at the end of LINE offers, sorted, on one line.
offers() {
  COMP_LINE=$1
  COMP_POINT=${#1}
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _qpk qpk "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
while IFS='|' read -r line expected; do
  got=$(offers "$line")
  if [ "$got" = "$expected" ]; then
    echo "ok: '$line' -> $got"
  else
    echo "FAILED: '$line' offers '$got', expected '$expected'" >&2
    failures=$((failures + 1))
  fi
done <<'EOF_CASES'
qpk st|stamp strip
qpk ver|verify version
qpk --v|--version
qpk build --la|--launcher
qpk build --p|--pad --payload
qpk stamp setup.exe --format |1 2
qpk stamp setup.exe --format=|1 2
qpk stamp setup.exe --params-text |
qpk build --payload |folder params.json setup.exe
qpk build --payload s|setup.exe
qpk stamp setup.exe -o |folder params.json setup.exe
qpk inspect |folder params.json setup.exe
qpk inspect --j|--json
qpk nosuch --|
qpk version |
qpk build |
qpk link |
qpk serve --package |
qpk serve --package setup=|folder params.json setup.exe
qpk serve --hmac-key 2025a=p|params.json
qpk serve --config |folder params.json setup.exe
EOF_CASES
exit $((failures != 0))
