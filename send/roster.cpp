// The roster file's reading.
#include "roster.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

} // namespace

// On failure *r keeps the names read before the fault, so it is to be used only when nullptr is
// returned.
const char *read_roster(const char *path, roster *r, size_t *line, char *why, size_t why_size)
{
	r->count = 0;
	*line = 0;
	FILE *f = fopen(path, "re");
	if (!f) {
		snprintf(why, why_size, "%s", strerror(errno));
		return why;
	}
	char *text = nullptr;
	size_t size = 0;
	ssize_t n;
	const char *fault = nullptr;
	// Cleared so that a read error that sets no errno is reported as EIO below, not with an older
	// reason.
	errno = 0;
	while (!fault && (n = getline(&text, &size, f)) >= 0) {
		++*line;
		char *start = text;
		char *end = text + n;
		while (start < end && blank(*start))
			start++;
		while (end > start && blank(end[-1]))
			end--;
		if (start == end || *start == '#')
			continue;
		const size_t length = static_cast<size_t>(end - start);
		bool printable = true;
		for (const char *c = start; c < end; c++)
			printable = printable && *c >= 0x20 && *c <= 0x7E;
		// This also refuses a zero byte inside the line, so the string functions below see the
		// whole name.
		if (!printable || length > roster_name_size) {
			snprintf(why, why_size,
				 "a name is 1 to %zu characters 0x20..0x7E, this line is not one",
				 roster_name_size);
			fault = why;
			break;
		}
		*end = '\0';
		if (roster_find(*r, start) >= 0) {
			snprintf(why, why_size, "%s is listed twice", start);
			fault = why;
			break;
		}
		if (r->count == roster_max) {
			snprintf(why, why_size, "more than %zu names", roster_max);
			fault = why;
			break;
		}
		// Copies the terminator too; 32 characters and it just fill a slot.
		memcpy(r->names[r->count++], start, length + 1);
	}
	// getline returns -1 at the end of the file as well as on an error; ferror tells them apart.
	if (!fault && ferror(f)) {
		snprintf(why, why_size, "%s", strerror(errno ? errno : EIO));
		*line = 0;
		fault = why;
	}
	free(text);
	fclose(f);
	return fault;
}

long roster_find(const roster &r, const char *name)
{
	for (size_t i = 0; i < r.count; i++)
		if (strcmp(r.names[i], name) == 0)
			return static_cast<long>(i);
	return -1;
}
