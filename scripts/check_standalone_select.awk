# Keeps, of the compile commands read (one a line, the source last), those
# whose source or any of our files it includes, at any depth, is in the
# changed list: such a source may no longer compile alone, the others still do.
#
#   awk -v known_list=FILE -v changed_list=FILE -f check_standalone_select.awk COMMANDS
#
# known_list names every file of the clone as it is now, changed_list the files that
# differ from the base (deleted ones included), both as absolute paths. Every
# `#include` line counts, whatever #if it sits under. A name may resolve to
# each place the compiler could look: beside the including file (for quotes)
# and in each -I folder of the commands; any such place that changed, even a
# file that does not exist any more or newly shadows another, marks the
# includer. Headers outside the clone never change with it and are not read.
# A source that is not in the clone cannot be judged and is always kept.

function normal(path,    parts, n, i, out, depth, kept) {
  n = split(path, parts, "/")
  depth = 0
  for (i = 1; i <= n; i++) {
    if (parts[i] == "" || parts[i] == ".") continue
    if (parts[i] == ".." && depth > 0) { depth--; continue }
    kept[++depth] = parts[i]
  }
  out = ""
  for (i = 1; i <= depth; i++) out = out "/" kept[i]
  return out == "" ? "/" : out
}

function folder(path) {
  sub(/\/[^\/]*$/, "", path)
  return path
}

# Adds a place NAME may resolve to from FILE, and reads it when it is ours.
function edge(file, place) {
  place = normal(place)
  deps[file] = deps[file] SUBSEP place
  if (place in known) scan(place)
}

function scan(file,    line, rest, quote, close_at, name, i) {
  if (file in scanned) return
  scanned[file] = 1
  while ((getline line < file) > 0) {
    if (line !~ /^[ \t]*#[ \t]*include[ \t]*["<]/) continue
    rest = line
    sub(/^[ \t]*#[ \t]*include[ \t]*/, "", rest)
    quote = substr(rest, 1, 1)
    close_at = index(substr(rest, 2), quote == "<" ? ">" : "\"")
    if (close_at == 0) continue
    name = substr(rest, 2, close_at - 1)
    if (substr(name, 1, 1) == "/") { edge(file, name); continue }
    if (quote == "\"") edge(file, folder(file) "/" name)
    for (i = 1; i <= ndirs; i++) edge(file, dirs[i] "/" name)
  }
  close(file)
}

BEGIN {
  while ((getline line < known_list) > 0) known[normal(line)] = 1
  close(known_list)
  while ((getline line < changed_list) > 0) changed_file[normal(line)] = 1
  close(changed_list)
}

{
  commands[NR] = $0
  source[NR] = normal($NF)
  forced[NR] = ""
  for (i = 1; i < NF; i++) {
    if ($i == "-include" || $i == "-I" || $i == "-iquote") { flag = $i; value = $(i + 1); i++ }
    else if ($i ~ /^-I./) { flag = "-I"; value = substr($i, 3) }
    else if ($i ~ /^-iquote./) { flag = "-I"; value = substr($i, 8) }
    else continue
    if (flag == "-include") forced[NR] = forced[NR] SUBSEP normal(value)
    else if (!(normal(value) in dir_seen)) { dir_seen[normal(value)] = 1; dirs[++ndirs] = normal(value) }
  }
}

END {
  # Folders first, all of them, so that every file sees every -I folder.
  for (n = 1; n <= NR; n++) {
    scan(source[n])
    k = split(forced[n], list, SUBSEP)
    for (j = 2; j <= k; j++) scan(list[j])
  }
  for (file in scanned) if (file in changed_file) marked[file] = 1
  # Marks spread up from the changed files until no includer gains one.
  do {
    grew = 0
    for (file in scanned) {
      if (file in marked) continue
      k = split(deps[file], list, SUBSEP)
      for (j = 2; j <= k; j++) {
        if ((list[j] in changed_file) || (list[j] in marked)) { marked[file] = 1; grew = 1; break }
      }
    }
  } while (grew)
  for (n = 1; n <= NR; n++) {
    keep = (source[n] in marked) || !(source[n] in known)
    k = split(forced[n], list, SUBSEP)
    for (j = 2; j <= k && !keep; j++) keep = (list[j] in marked)
    if (keep) print commands[n]
  }
}
