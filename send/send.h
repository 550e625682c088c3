// What the parts of kelvaro-send share: the command line's settings, the
// key, the socket, the clock and standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <nettle/hmac.h>

#include "roster.h"

constexpr int status_failed = 1;
constexpr int status_usage = 2;
constexpr int status_not_fired = 3;

// The boards followed, by their source addresses: at least this many, more
// when -e expects more.
constexpr size_t min_boards = 1024;
constexpr int64_t max_expected = 65535;

struct send_options {
	const char *group_text;
	in_addr group;
	uint16_t port;
	uint32_t cookie;
	const char *interface_text; // nullptr: the routing table chooses
	in_addr interface;
	int ttl;
	int64_t count;
	int64_t interval_ms;
	int64_t ahead_ms;        // negative: no fire time, 4 bytes
	const char *key_file;    // -k: signed, 28 bytes; nullptr: no tag
	const char *new_key;     // -K: the key file to write, then exit
	int64_t report_ms;       // -R: the window after the fire time; negative: no reports
	int64_t expected;        // -e: boards expected; 0: not known (the roster's size with -E)
	const char *roster_file; // -E; nullptr: none
	const roster *names;     // the roster read from it; nullptr: none
	bool status;             // -S: ask instead of firing
	int64_t offset_us;       // -O: the largest |offset| + delay/2; 0: no bound
	bool json;               // -j
	bool verbose;
};

extern const char *progname;
// The key's prepared context (-k) and its scratch copy.
extern hmac_sha256_ctx keyed;
extern hmac_sha256_ctx scratch;

// The UDP socket that sends (and reads the answers), set up as -i and -T say;
// ends the run with status_failed when a call fails.
int open_sender(const send_options &o);
uint64_t realtime_ns();
// How many boards a run follows: min_boards, or the expected count when more.
size_t boards_followed(const send_options &o);
// Flushes standard output, keeping the reason of its first failure for
// finish_output.
void flush_output();
// status, or status_failed with the reason on standard error when standard
// output could not be written.
int finish_output(int status);
// Writes a JSON string of characters 0x20..0x7E.
void print_json_text(const char *text);

// kelvaro-send -S: queries the boards, prints what they answer, and returns
// the exit status.
int run_status(const send_options &o, int sock);
