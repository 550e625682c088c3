#!/bin/sh
# cppcheck over the programs' sources; any finding fails.
#   cppcheck.sh SOURCE_DIR
# Debian 12's cppcheck (2.10) does not know __VA_OPT__, which the log
# macros of log.h use, and stops at every call with a syntax error. It
# therefore reads a copy in which that one construct is written with the
# GNU comma elision, which means the same; line numbers are unchanged.
# Status 77 when cppcheck is missing.
set -eu
src=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
command -v cppcheck >/dev/null || { echo "SKIP: cppcheck is not installed" >&2; exit 77; }
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
for d in kelvaro morvane send; do
    [ -d "$src/$d" ] && cp -r "$src/$d" "$copy/"
done
sed -i 's/ __VA_OPT__(, ) __VA_ARGS__/, ##__VA_ARGS__/' "$copy/kelvaro/log.h"
if grep -q __VA_OPT__ "$copy/kelvaro/log.h"; then
    echo "cppcheck.sh: log.h has a __VA_OPT__ form that this script does not rewrite" >&2
    exit 1
fi
cd "$copy"
# shellcheck disable=SC2046
cppcheck --std=c++20 --language=c++ --enable=warning,style,performance,portability \
    --inline-suppr --suppressions-list="$here/cppcheck.supp" --error-exitcode=1 -q \
    -I kelvaro -D__FILE_NAME__='"file"' $(ls kelvaro/*.cpp morvane/*.cpp send/*.cpp 2>/dev/null)
echo "cppcheck: no findings"
