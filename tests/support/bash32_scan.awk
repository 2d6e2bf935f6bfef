# Finds what Apple's bash 3.2.57 cannot run in a bash script: prints
# FILE:LINE: what, one a line. Comments and here-documents are left out.
# Reads the script twice (check_mac_scripts.sh runs it):
#   awk -f bash32_scan.awk pass=1 FILE pass=2 FILE
function flag(what) { printf "%s:%d: %s\n", FILENAME, FNR, what; found = 1 }
# The text of a line that counts: no here-document body, no comment.
function code(line,   word) {
  if (heredoc != "") {
    word = line
    if (heredoc_tabs) sub(/^\t+/, "", word)
    if (word == heredoc) heredoc = ""
    return ""
  }
  # <<WORD, <<'WORD', <<-WORD; not a here-string (<<<word).
  if (match(line, /<<-?[ \t]*["']?[A-Za-z_][A-Za-z0-9_]*["']?/) && substr(line, RSTART - 1, 1) != "<") {
    word = substr(line, RSTART + 2, RLENGTH - 2)
    heredoc_tabs = (substr(word, 1, 1) == "-")
    sub(/^-/, "", word); gsub(/[ \t"']/, "", word)
    heredoc = word
  }
  sub(/^[ \t]*#.*/, "", line)
  sub(/[ \t]#[^"']*$/, "", line)
  return line
}
FNR == 1 { heredoc = "" }
FNR == 1 && pass == 1 { nounset = 0; emptied_arguments = 0; split("", may_be_empty); split("", called_bare) }
FNR == 1 && pass == 2 { function_name = ""; function_end = "" }
# The first reading: set -u; the arrays that can be empty (made empty,
# grown by +=, declared without elements, read by read -a); the commands
# called without arguments somewhere.
pass == 1 {
  line = code($0)
  if (line ~ /(^|[;&|{( \t])set[ \t]+(-[A-Za-z]*u|-o[ \t]+nounset)/) nounset = 1
  if (line ~ /(^|[;&|{( \t])set[ \t]+--[ \t]*($|[;&|)}])/) emptied_arguments = 1
  rest = line
  while (match(rest, /[A-Za-z_][A-Za-z0-9_]*(=\(\)|\+=\()/)) {
    name = substr(rest, RSTART, RLENGTH); sub(/\+?=.*/, "", name)
    may_be_empty[name] = 1
    rest = substr(rest, RSTART + RLENGTH)
  }
  if (match(line, /(declare|local|typeset)[ \t]+-a[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*($|;)/) ||
      match(line, /read[ \t]+(-[A-Za-z]+[ \t]+)*-[A-Za-z]*a[ \t]+[A-Za-z_][A-Za-z0-9_]*/)) {
    name = substr(line, RSTART, RLENGTH); sub(/[ \t;]*$/, "", name); sub(/.*[ \t]/, "", name)
    may_be_empty[name] = 1
  }
  rest = line
  while (match(rest, /(^|[;&|({]|(then|do|else)[ \t])[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*($|[;&|)}])/)) {
    name = substr(rest, RSTART, RLENGTH)
    sub(/^([;&|({]|(then|do|else)[ \t])?[ \t]*/, "", name); sub(/[ \t]*[;&|)}]?$/, "", name)
    if (name != "") called_bare[name] = 1
    rest = substr(rest, RSTART + RLENGTH)
  }
  next
}
{
  found = 0
  line = code($0)
  # The function this line is in: NAME() { to the } at its own indentation,
  # or to the end of the line for a function of one line.
  if (function_end != "" && line ~ ("^" function_end "}")) { function_name = ""; function_end = "" }
  if (match(line, /^[ \t]*(function[ \t]+)?[A-Za-z_][A-Za-z0-9_]*[ \t]*\(\)/)) {
    function_name = substr(line, RSTART, RLENGTH)
    sub(/[ \t]*\(\)$/, "", function_name); sub(/^[ \t]*(function[ \t]+)?/, "", function_name)
    function_end = ""
    if (line !~ /}[ \t;]*$/) { function_end = line; sub(/[^ \t].*/, "", function_end) }
    one_line = (function_end == "")
  }
  # "$@" and $* with no arguments: unset to bash 3.2 under set -u. Where
  # there may be none: in a function called without arguments somewhere,
  # and in a script that empties its own with `set --`.
  if (nounset && ((function_name != "" && function_name in called_bare) || (function_name == "" && emptied_arguments))) {
    check = line
    gsub(/\$\{[@*1]:?[-+][^}]*\}/, "", check)
    if (check ~ /\$[@*]|\$\{[@*]\}/)
      flag("$@ or $* under set -u where there may be no arguments: unset to bash 3.2; write ${1+\"$@\"}")
  }
  if (function_name != "" && one_line) function_name = ""
  if (line ~ /(^|[^A-Za-z0-9_-])(declare|typeset|local|readonly)[ \t]+(-[A-Za-z]+[ \t]+)*-[A-Za-z]*[AnlucgI]/)
    flag("declare -A/-n/-l/-u/-c/-g/-I: bash 4")
  if (line ~ /(^|[;&|({ \t])(mapfile|readarray|coproc)([ \t]|$)/) flag("mapfile, readarray, coproc: bash 4")
  if (line ~ /\$\{[A-Za-z_][A-Za-z0-9_]*(\[[^]}]*\])?(\^|,)/) flag("${x^^}, ${x,,}: bash 4")
  if (line ~ /\$\{[A-Za-z_@*][A-Za-z0-9_]*(\[[^]}]*\])?@[QEPAaKkUuL]\}/) flag("${x@Q} and other transformations: bash 4.4")
  if (line ~ /;;&|(^|[^;]);&/) flag(";& and ;;& in case: bash 4")
  if (line ~ /[^|]\|&|&>>/) flag("|& and &>>: bash 4")
  if (line ~ /(\[\[|test|\[)[ \t]+-[vR][ \t]/) flag("-v and -R tests: bash 4.2")
  if (line ~ /\$\{[A-Za-z_][A-Za-z0-9_]*\[-[0-9]/ || line ~ /unset[ \t]+["']?[A-Za-z_][A-Za-z0-9_]*\[-/)
    flag("negative subscripts: bash 4.3")
  if (line ~ /\$\{[A-Za-z_@][A-Za-z0-9_]*(\[[@*]\])?:[^}:]*:[ \t]*-[0-9]/) flag("${x:1:-1}, a negative length: bash 4.2")
  if (line ~ /shopt[ \t]+-[su][ \t].*(globstar|lastpipe|autocd|checkjobs|dirspell|direxpand|globasciiranges|inherit_errexit|localvar_inherit|assoc_expand_once|compat4)/)
    flag("a shell option bash 3.2 lacks")
  if (line ~ /(^|[;&|({ \t])wait[ \t]+-[nfp]/) flag("wait -n/-f/-p: bash 4.3")
  if (line ~ /\$\{?(EPOCHSECONDS|EPOCHREALTIME|BASHPID|BASH_ARGV0|SRANDOM|BASH_COMPAT|READLINE_)/)
    flag("a variable bash 3.2 does not set")
  if (line ~ /printf[ \t].*%\([^)]*\)T/) flag("printf %(...)T: bash 4.2")
  if (line ~ /\{[A-Za-z_][A-Za-z0-9_]*\}[<>]/) flag("{fd}> redirections: bash 4.1")
  if (line ~ /\{-?[0-9]+\.\.-?[0-9]+\.\.-?[0-9]+\}/ || line ~ /\{-?0[0-9]+\.\.-?[0-9]+\}/)
    flag("{a..b..step}, {01..10}: bash 4")
  if (line ~ /(^|[;&|({ \t])read[ \t]+(-[A-Za-z]*[ \t]+)*-[A-Za-z]*[Ni]([ \t]|$)/ || line ~ /read[ \t].*-t[ \t]*[0-9]*\.[0-9]/)
    flag("read -N/-i, or a fractional -t: bash 4")
  if (line ~ /(^|[;&|({ \t])local[ \t]+-([ \t]|$)/) flag("local -: bash 4.4")
  if (nounset) {
    # The guarded forms are fine: ${a[@]+"${a[@]}"}, ${a[@]:-...}, ${#a[@]}.
    gsub(/\$\{[A-Za-z_][A-Za-z0-9_]*\[[@*]\]\+"\$\{[A-Za-z_][A-Za-z0-9_]*\[[@*]\]\}"\}/, "", line)
    while (match(line, /\$\{[A-Za-z_][A-Za-z0-9_]*\[[@*]\](\}|:[0-9])/)) {
      name = substr(line, RSTART + 2, RLENGTH); sub(/\[.*/, "", name)
      if (name in may_be_empty)
        flag("\"${" name "[@]}\" under set -u, and " name " can be empty: unset to bash before 4.4; write ${" name "[@]+\"${" name "[@]}\"}")
      line = substr(line, RSTART + RLENGTH)
    }
  }
}
