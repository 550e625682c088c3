// The roster: the names of the boards a rig expects, one a line, for
// kelvaro-send -E.
#pragma once

#include <cstddef>

constexpr size_t roster_max = 1024;
constexpr size_t roster_name_size = 32;

struct roster {
	char names[roster_max][roster_name_size + 1];
	size_t count;
};

// Reads the roster at path: nullptr with *r filled, or the reason, written
// into why, with *line the line at fault (0 when the file itself is).
// White space around a name is trimmed; blank lines and lines that start
// with '#' are skipped; a name is 1 to 32 characters 0x20..0x7E, listed once.
const char *read_roster(const char *path, roster *r, size_t *line, char *why, size_t why_size);

// The index of name in r, or -1.
long roster_find(const roster &r, const char *name);
