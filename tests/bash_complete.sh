# Sources the completion script SCRIPT, then asks its completion function for
# the last word of the command line WORD..., the way bash does on a Tab:
#
#     bash tests/bash_complete.sh SCRIPT zem WORD...
script=$1
shift
source "$script"
fn=$(complete -p zem | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
"$fn" zem "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
