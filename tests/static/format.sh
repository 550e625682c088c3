#!/bin/sh
# The C and C++ sources as .clang-format lays them out.
#   format.sh SOURCE_DIR
# Status 77 when clang-format is missing.
set -eu
cd "$1"
command -v clang-format >/dev/null || { echo "SKIP: clang-format is not installed" >&2; exit 77; }
# shellcheck disable=SC2046
clang-format --dry-run -Werror $(find kelvaro morvane send tests -name '*.c' -o -name '*.cpp' -o -name '*.h')
