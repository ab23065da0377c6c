#!/usr/bin/env bash
# Compiles every header on its own, as a translation unit of one line that includes it, and
# fails listing each one that does not compile alone. A unity build compiles sources in groups,
# so a header that leans on what an earlier source in its group included builds there and breaks
# the first time it is included elsewhere.
#
# Usage: scripts/check-headers.sh BUILD_DIR
# BUILD_DIR is a configured build tree (CMake writes its compile_commands.json); after a build,
# its dependency log is used too. Each header is compiled with the flags of the source beside it
# (x.hpp with x.cpp), else of a source in its directory, else of a source that includes it,
# else of a source below the nearest directory above it that has one. JOBS compiles run at once
# (default: the number of processors).
#
# A header that compiled alone is not compiled again while neither it, nor anything it includes,
# nor its flags have changed since: BUILD_DIR/header-check keeps, for each, the files it read
# (as a build keeps its dependencies). Remove that directory to check every header again.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
# The compiler's messages in English, and a decimal point in times.
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
jobs=${JOBS:-$(nproc)}
if [[ ! -f $build/compile_commands.json ]]; then
  echo "$build/compile_commands.json is missing: configure the build tree with CMake first" >&2
  exit 2
fi

cache=$build/header-check
mkdir -p "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

deps=$work/deps
if command -v ninja >/dev/null && [[ -f $build/build.ninja ]]; then
  ninja -C "$build" -t deps >"$deps" 2>/dev/null || : >"$deps"
else
  : >"$deps"
fi

started=$EPOCHREALTIME

# One line per header to compile: the header, its key in the cache and the command that compiles
# it alone (shell words), tab-separated. The count of those left out as unchanged goes to
# standard error.
python3 - "$root" "$build" "$deps" "$cache" >"$work/commands" 2>"$work/unchanged" <<'EOF'
import hashlib, json, os, re, shlex, sys

root, build, deps_file, cache = sys.argv[1:5]
headers = []
for top, patterns in (("src", (".hpp", ".h")), ("tests/unit/support", (".hpp",)), ("tests/support", (".hpp",))):
    for directory, _, files in os.walk(os.path.join(root, top)):
        headers += [os.path.join(directory, f) for f in files if f.endswith(patterns)]
headers.sort()

# The flags of every C++ source, unity groups unpacked into the sources they include; and the
# object file of each compile command, for the dependency log.
flags_of = {}
flags_of_object = {}
include_line = re.compile(r'^#include "(.+)"', re.M)
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    if entry["file"].endswith(".c"):
        continue
    words = shlex.split(entry["command"])
    kept, skip, obj = [], False, None
    for i, word in enumerate(words):
        if skip:
            skip = False
        elif word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            if word == "-o":
                obj = os.path.normpath(os.path.join(entry["directory"], words[i + 1]))
        elif word in ("-c", "-MD", "-MMD") or word == entry["file"]:
            pass
        else:
            kept.append(word)
    if "/Unity/unity_" in entry["file"]:
        sources = include_line.findall(open(entry["file"]).read())
    else:
        sources = [entry["file"]]
    for source in sources:
        flags_of.setdefault(os.path.normpath(source), kept)
    if obj:
        flags_of_object[obj] = kept

includer_of = {}
current = None
for line in open(deps_file):
    if line and not line[0].isspace() and ": #deps" in line:
        current = flags_of_object.get(os.path.normpath(os.path.join(build, line.split(":")[0])))
    elif line.strip() and current is not None:
        includer_of.setdefault(os.path.normpath(os.path.join(build, line.strip())), current)

by_directory = {}
for source in sorted(flags_of):
    by_directory.setdefault(os.path.dirname(source), flags_of[source])


def flags_for(header):
    stem = os.path.splitext(header)[0]
    for extension in (".cpp", ".cc", ".cxx"):
        if stem + extension in flags_of:
            return flags_of[stem + extension]
    directory = os.path.dirname(header)
    if directory in by_directory:
        return by_directory[directory]
    if header in includer_of:
        return includer_of[header]
    while directory.startswith(root) and directory != root:
        below = [d for d in sorted(by_directory) if d.startswith(directory + "/")]
        if below:
            return by_directory[below[0]]
        directory = os.path.dirname(directory)
    return None


modified = {}


def changed_since(path, stamp):
    if path not in modified:
        try:
            modified[path] = os.stat(path).st_mtime
        except OSError:
            modified[path] = float("inf")
    return modified[path] > stamp


# Whether the header compiled alone with these flags, and nothing it read has changed since.
def unchanged(key):
    stamp_file = os.path.join(cache, key + ".d")
    try:
        stamp = os.stat(stamp_file).st_mtime
        text = open(stamp_file).read()
    except OSError:
        return False
    read = text.partition(":")[2].replace("\\\n", " ").split()
    return bool(read) and not any(changed_since(path, stamp) for path in read)


unchanged_count = 0
lines = []
keys = set()
for header in headers:
    flags = flags_for(header)
    if flags is None:
        lines.append(f"{header}\t\t")
        continue
    command = shlex.join(flags + ["-fsyntax-only", "-x", "c++", "-"])
    key = hashlib.sha256(f"{header}\0{command}".encode()).hexdigest()[:24]
    keys.add(key)
    if unchanged(key):
        unchanged_count += 1
        continue
    lines.append(f"{header}\t{key}\t{command}")
# What is kept for headers that are gone, or whose flags changed, is dropped.
for name in os.listdir(cache):
    if name.removesuffix(".d") not in keys:
        os.remove(os.path.join(cache, name))
# The longest commands first: they carry the most include directories (GTK, WebKit, the test
# framework), whose headers take longest to compile, so the last jobs to start are short ones.
lines.sort(key=len, reverse=True)
for line in lines:
    print(line)
print(unchanged_count, file=sys.stderr)
EOF

unchanged=$(cat "$work/unchanged")
count=$(($(wc -l <"$work/commands") + unchanged))
mkdir -p "$work/failed"
# Each job: the header's one-line unit on standard input. Success records what the compiler read,
# stamped with the time the compile started; a failure keeps the compiler's complaint by the
# header's name.
check_one() {
  local line=$1 failed=$2 root=$3 cache=$4
  local header=${line%%$'\t'*}
  line=${line#*$'\t'}
  local key=${line%%$'\t'*} command=${line#*$'\t'}
  local name=${header#"$root"/}
  local out=$failed/${name//\//%}
  if [[ -z $command ]]; then
    echo "no compile command knows flags for this header" >"$out"
    return
  fi
  local started=$EPOCHREALTIME
  rm -f "$cache/$key.d"
  if printf '#include "%s"\n' "$header" |
    eval "$command -MD -MT header -MF \"\$cache/\$key.d.new\"" >"$out" 2>&1; then
    rm -f "$out"
    touch -d "@$started" "$cache/$key.d.new"
    mv "$cache/$key.d.new" "$cache/$key.d"
  else
    rm -f "$cache/$key.d.new"
  fi
}
export -f check_one
tr '\n' '\0' <"$work/commands" |
  xargs -0 -r -P "$jobs" -I{} bash -c 'check_one "$@"' _ {} "$work/failed" "$root" "$cache"

elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
failures=("$work"/failed/*)
if [[ -e ${failures[0]} ]]; then
  echo "Headers that do not compile on their own:"
  for file in "${failures[@]}"; do
    name=$(basename "$file")
    echo "== ${name//%//}"
    head -n 20 "$file"
  done
  echo "${#failures[@]} of $count headers failed ($((count - unchanged)) compiled, $elapsed s, $jobs jobs)"
  exit 1
fi
echo "All $count headers compile on their own ($((count - unchanged)) compiled, $unchanged unchanged since they last did; $elapsed s, $jobs jobs)"
