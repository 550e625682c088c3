// The settings record, its limits and its built-in defaults. The one global
// record is filled at start-up (command line, then the configuration file,
// then the defaults) and only read once the listener runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <netinet/in.h>

constexpr size_t text_size = 40;       // every short text setting, and the sysfs path buffers
constexpr size_t path_size = 4096;     // PATH_MAX: the configuration file path is kept whole
constexpr size_t max_allow = 16;       // entries of the sender allow list
constexpr size_t max_pending = 16;     // scheduled triggers waiting for their time
constexpr size_t max_groups = 8;       // further cookies besides the payload
constexpr size_t board_name_size = 33; // a report's board name: 32 characters and the end
constexpr int32_t max_schedule_ms = 60000;

constexpr const char *default_address = "224.1.1.1";
constexpr int32_t default_port = 600;
constexpr int64_t default_payload = 0x44DB7852;
constexpr int32_t default_gpio = 64;

// One sender network of the allow list, in host byte order.
struct allow_entry {
	uint32_t network;
	uint32_t mask;
};

enum payload_origin : int32_t { payload_default, payload_option, payload_file };

// Negative numbers and empty texts mean "unset", so that the command line,
// then the configuration file, then the defaults each fill only what is left.
struct kelvaro_config {
	int32_t debug_level;
	int32_t test_mode;
	int32_t daemonize;
	int32_t gpio;
	char address[text_size];
	int32_t port;
	int64_t payload;
	// Optional, configuration file only: the interface of the join, by
	// name (interface_index) or by local address (interface_address).
	char interface[text_size];
	int32_t interface_index;
	in_addr interface_address;
	// Optional, configuration file only: the senders allowed to trigger.
	int32_t allow_count; // 0: any sender
	allow_entry allow[max_allow];
	char allow_text[200]; // as the file gave it; inih reads lines of up to 199
	// Optional, configuration file only: how far ahead, in ms, a datagram's
	// fire time may lie; negative: fire times are not read.
	int32_t schedule_ms;
	// Optional, configuration file only: the trigger line through the GPIO
	// character device, as a chip (path, device name or label) and a line
	// on it (offset or name). Both or neither; then `gpio` stays unset.
	char chip[text_size];
	char line[text_size];
	// Optional, configuration file only: the path of the shared key's file;
	// empty: triggers carry no tag. The key itself is kept apart (auth.cpp).
	char key_file[200]; // inih reads lines of up to 199
	// Optional, configuration file only: further cookies that fire the
	// camera as the payload does, each kept once; 0: none.
	int32_t group_count;
	uint32_t groups[max_groups];
	char groups_text[200];
	// Optional, configuration file only: reports of what became of each
	// trigger (negative: unset, then no), the board's name in them (empty:
	// the host name) and the refusal of fire times on an unsynchronised clock.
	int32_t report;
	char name[board_name_size];
	int32_t require_sync;
	// Optional, configuration file only: answer status queries (negative:
	// unset, then no).
	int32_t status;
	// Where the payload came from, for a refusal that names it.
	payload_origin payload_from;
};

extern kelvaro_config kelvaroconfig;
extern char configfile[path_size];

static_assert(sizeof kelvaroconfig.address == 40);

// The start values: everything unset.
void set_start_values();
// Processes the options; returns the index of the first word that is not one.
int parse_command_line(int argc, char **argv);
// Fills what the command line and the file left unset.
void apply_defaults();
// The start-up summary ("Listening on multicast address ..."), without a newline: the one
// text of the log line and of the service manager's status; summary_size holds any
// (the longest: a 39-character address and a chip and line with 31-character names).
constexpr size_t summary_size = 320;
void format_summary(char *text, size_t size);
// Writes the usage text for program `name` to `out`.
void write_usage(FILE *out, const char *name);
void show_usage(const char *name);
// Fatal report of a value that did not convert: `setting` names it, `expected` its range.
void reject_value(const char *setting, const char *text, const char *reason, const char *expected);
