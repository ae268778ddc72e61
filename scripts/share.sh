# Rotating shares of a list, shared by the scripts (sourced, not run): "--part N/M" picks the
# N-th of M shares, where item i of the list in name order is in share i mod M + 1, and
# "--part day/M" picks the share by the day of the year, so that a daily run covers every
# item within M days.

# parse_share SPEC: sets share and shares from "N/M" or "day/M"; prints why and returns 2
# when SPEC is neither or names a share that does not exist.
parse_share() {
  local spec="$1"
  if [[ ! "$spec" =~ ^(day|[1-9][0-9]*)/([1-9][0-9]*)$ ]]; then
    echo "${0##*/}: --part takes N/M or day/M, not: $spec" >&2
    return 2
  fi
  shares="${BASH_REMATCH[2]}"
  if [ "${BASH_REMATCH[1]}" = day ]; then
    share=$(( (10#$(date -u +%j)) % shares + 1 ))
  else
    share="${BASH_REMATCH[1]}"
  fi
  if [ "$share" -gt "$shares" ]; then
    echo "${0##*/}: share $share of $shares does not exist" >&2
    return 2
  fi
}

# in_share INDEX: whether the item at INDEX (from 0, in name order) is in the share parsed
# last.
in_share() {
  [ $(( $1 % shares + 1 )) -eq "$share" ]
}
