// The shared key's file and the tag: one reader for the daemon and the
// sender, so that a file one of them takes the other takes too.
#include "auth.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t key_digits = 2 * key_size;

int hex_value(uint8_t c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

bool white(uint8_t c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The digits, then white space to the end; the file's bytes pass through
// chunk only, which is wiped before the return.
const char *read_key_text(int fd, uint8_t key[key_size])
{
	uint8_t chunk[64];
	size_t digits = 0;
	bool ended = false; // white space after the digits has begun
	const char *why = nullptr;
	for (;;) {
		ssize_t got = read(fd, chunk, sizeof chunk);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0) {
			why = strerror(errno);
			break;
		}
		if (got == 0) {
			if (digits < key_digits)
				why = "fewer than 64 hex digits";
			break;
		}
		for (ssize_t i = 0; i < got && !why; i++) {
			const uint8_t c = chunk[i];
			const int v = hex_value(c);
			if (digits < key_digits) {
				if (v < 0)
					why = white(c) ? "fewer than 64 hex digits"
						       : "a character that is not a hex digit";
				else if (digits % 2 == 0)
					key[digits++ / 2] = static_cast<uint8_t>(v << 4);
				else
					key[digits++ / 2] |= static_cast<uint8_t>(v);
			} else if (white(c)) {
				ended = true;
			} else if (v >= 0 && !ended) {
				why = "more than 64 hex digits";
			} else {
				why = "something other than white space after the key";
			}
		}
		if (why)
			break;
	}
	explicit_bzero(chunk, sizeof chunk);
	if (why)
		explicit_bzero(key, key_size);
	return why;
}

} // namespace

const char *read_key_file(const char *path, uint8_t key[key_size])
{
	// Non-blocking, so that a FIFO in its place is refused rather than waited for.
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
	if (fd < 0)
		return strerror(errno);
	struct stat st;
	const char *why = nullptr;
	if (fstat(fd, &st) < 0)
		why = strerror(errno);
	else if (!S_ISREG(st.st_mode))
		why = "not a regular file";
	else if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH))
		why = "readable or writable by group or others (chmod 600 it)";
	// Its owner can replace the key, whatever the mode.
	else if (st.st_uid != 0 && st.st_uid != geteuid())
		why = "owned by another user (chown it to root or to this program's user)";
	else
		why = read_key_text(fd, key);
	close(fd);
	return why;
}

void make_tag(const hmac_sha256_ctx *keyed, hmac_sha256_ctx *scratch, const uint8_t *data,
	      uint8_t tag[tag_size])
{
	*scratch = *keyed;
	hmac_sha256_update(scratch, fire_time_end, data);
	hmac_sha256_digest(scratch, tag_size, tag);
}
