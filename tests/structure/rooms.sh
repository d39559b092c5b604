#!/usr/bin/env bash
# The rooms (folders) of src/ depend only downward. This list is their order,
# lowest layer first; rooms on one line are peers, which include neither each
# other nor anything above them. The files directly in src/ (fpstrict.h,
# target.h, platform.cpp) lie below every room. A new room must be placed
# here before anything may include it.
layers=(
  "exp storage opt dispatch threads"
  "family"
  "criterion gp"
  "local"
  "host"
)
# Every `#include "..."` under src/ is checked: an include of a room above or
# beside the includer's, or of a room not in the list, fails the check with
# one line each; on success one line of summary. Run from anywhere.
set -u
src="$(cd "$(dirname "$0")/../.." && pwd)/src"

declare -A layer_of
for i in "${!layers[@]}"; do
  for room in ${layers[$i]}; do layer_of[$room]=$((i + 1)); done
done

bad=0
checked=0
# file:line:text of every quoted include, the file relative to src/.
while IFS= read -r hit; do
  file=${hit%%:*}
  target=$(printf '%s\n' "$hit" | sed -n 's/^[^:]*:[^:]*:[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p')
  [ -n "$target" ] || continue
  checked=$((checked + 1))
  case $file in */*) from=${file%%/*} ;; *) from="" ;; esac
  case $target in */*) to=${target%%/*} ;; *) to="" ;; esac
  # The bottom layer and a room's own files may always be included.
  [ -z "$to" ] && continue
  [ "$from" = "$to" ] && continue
  from_name=${from:-src/}
  if [ -z "${layer_of[$to]+set}" ]; then
    echo "src/$file: includes $target (room $to is in no layer of tests/structure/rooms.sh)"
    bad=$((bad + 1))
    continue
  fi
  if [ -n "$from" ] && [ -z "${layer_of[$from]+set}" ]; then
    echo "src/$file: includes $target (room $from is in no layer of tests/structure/rooms.sh)"
    bad=$((bad + 1))
    continue
  fi
  from_layer=0
  [ -n "$from" ] && from_layer=${layer_of[$from]}
  if [ "${layer_of[$to]}" -ge "$from_layer" ]; then
    echo "src/$file: includes $target (room $from_name may not include room $to)"
    bad=$((bad + 1))
  fi
done < <(cd "$src" && grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' --include='*.h' --include='*.cpp' --include='*.c' . | sed 's#^\./##')

if [ "$bad" -gt 0 ]; then
  echo "rooms: $bad of $checked includes go up or sideways"
  exit 1
fi
echo "rooms: $checked includes under src/, none up or sideways (${#layer_of[@]} rooms in ${#layers[@]} layers)"
