#!/bin/sh
# clang-tidy over the programs' sources with the checked-in .clang-tidy.
#   clang_tidy.sh SOURCE_DIR BUILD_DIR   (BUILD_DIR has compile_commands.json)
# Status 77 when clang-tidy is missing.
set -eu
src=$1
build=$2
command -v clang-tidy >/dev/null || { echo "SKIP: clang-tidy is not installed" >&2; exit 77; }
cd "$src"
# shellcheck disable=SC2046
clang-tidy -p "$build" --quiet $(ls kelvaro/*.cpp morvane/*.cpp send/*.cpp 2>/dev/null)
