// kelvaro: multicast trigger daemon. Settings record and shared helpers.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <netinet/in.h>
#include <nettle/hmac.h>
#include <syslog.h>

constexpr size_t text_size = 40;       // every short text setting, and the sysfs path buffers
constexpr size_t path_size = 4096;     // PATH_MAX: the configuration file path is kept whole
constexpr size_t packet_size = 40;     // bytes of a datagram that are looked at
constexpr size_t max_allow = 16;       // entries of the sender allow list
constexpr size_t max_pending = 16;     // scheduled triggers waiting for their time
constexpr size_t max_groups = 8;       // further cookies besides the payload
constexpr size_t board_name_size = 33; // a report's board name: 32 characters and the end
constexpr int32_t max_schedule_ms = 60000;
constexpr size_t fire_time_end = 12; // cookie and fire time: bytes 0 to 11
constexpr size_t key_size = 32;      // the shared key: 64 hex digits in its file
constexpr size_t tag_size = 16;      // the first 16 bytes of HMAC-SHA256(key, bytes 0 to 11)
constexpr size_t tag_end = fire_time_end + tag_size; // a signed trigger: bytes 0 to 27
// A signed fire time may lie this far in the past, and as far ahead as
// `schedule` allows, or default_ahead_ms without it.
constexpr int32_t fresh_past_ms = 2000;
constexpr int32_t default_ahead_ms = 2000;

constexpr const char *default_address = "224.1.1.1";
constexpr int32_t default_port = 600;
constexpr int64_t default_payload = 0x44DB7852;
constexpr int32_t default_gpio = 64;

// One sender network of the allow list, in host byte order.
struct allow_entry {
	uint32_t network;
	uint32_t mask;
};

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
};

extern kelvaro_config kelvaroconfig;
extern char appname[text_size];
extern char configfile[path_size];
extern int32_t looping;
extern volatile sig_atomic_t interrupt_pending;

static_assert(sizeof kelvaroconfig.address == 40);
static_assert(sizeof appname == 40);

// --- helpers (log.cpp) ---

constexpr int64_t ns_per_ms = 1000000;
constexpr int64_t ns_per_s = 1000000000;

// The clock's time in ns.
int64_t clock_ns(clockid_t clock);
// Copies at most size-1 characters, zero-fills the rest and always terminates.
void strncpy0(char *dest, const char *src, size_t size);
// vsyslog with a checked format; the daemon never calls openlog.
void log_msg(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// One place for the "[file|line]" prefix; __FILE_NAME__ is the basename, never the build path.
#define log_error(fmt, ...)                                                                        \
	log_msg(LOG_ERR, "[%s|%d] ERROR: " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define log_notice(fmt, ...)                                                                       \
	log_msg(LOG_INFO, "[%s|%d] INFO: " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// Formats nothing unless debug_level is at least `level`.
#define log_debug(level, fmt, ...)                                                                 \
	do {                                                                                       \
		if (kelvaroconfig.debug_level >= (level))                                          \
			log_msg(LOG_INFO, "[%s|%d]: " fmt, __FILE_NAME__,                          \
				__LINE__ __VA_OPT__(, ) __VA_ARGS__);                              \
	} while (0)

// --- conversions (convert.cpp): nullptr on success, else why the text was refused ---

// Decimal integer in [min, max]; optional sign, white space around it, nothing else.
const char *parse_decimal(const char *text, int64_t min, int64_t max, int64_t *out);
// Unsigned 32-bit cookie: 0x/0X hex, leading 0 octal, else decimal; no sign.
const char *parse_cookie(const char *text, uint32_t *out);
// The first four bytes, most significant first.
uint32_t packet_cookie(const uint8_t *data);
// Eight bytes, most significant first: the fire time of a scheduled trigger.
uint64_t packet_fire_time(const uint8_t *data);
// Stores `value` as eight bytes, most significant first.
void store_fire_time(uint8_t *data, uint64_t value);
// An allow list: IPv4 addresses or address/prefix entries separated by white
// space or commas, at most max_allow of them.
const char *parse_allow_list(const char *text, allow_entry *entries, int32_t *count);
// Cookies as parse_cookie reads them, separated by white space or commas: 1
// to max_groups of them as written, each stored once.
const char *parse_cookie_list(const char *text, uint32_t *cookies, int32_t *count);
// True when the list is empty or holds the sender (network byte order).
bool sender_allowed(const kelvaro_config &config, in_addr sender);

// --- the shared key (keyfile.cpp), read alike by the daemon and the sender ---

// Reads a key file: a regular file that group and others can neither read
// nor write, holding 64 hex digits and then white space only. nullptr with
// *key set, or why the file was refused; the reason never quotes the file.
const char *read_key_file(const char *path, uint8_t key[key_size]);
// The tag of bytes 0 to 11 of data: keyed, the key's prepared context, is
// copied into scratch, so that it is never changed.
void make_tag(const hmac_sha256_ctx *keyed, hmac_sha256_ctx *scratch, const uint8_t *data,
	      uint8_t tag[tag_size]);

// --- settings and command line (settings.cpp) ---

void set_start_values();
// Processes the options; returns the index of the first word that is not one.
int parse_command_line(int argc, char **argv);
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

// --- lifecycle (lifecycle.cpp) ---

// Does nothing when condition is 0; otherwise reports on the terminal and ends with 255.
void exitif(int condition, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Releases the trigger line (once, if this run prepared it) and ends the process.
[[noreturn]] void clean_exit(int status);
void sig_handler(int signal);
// Installs sig_handler for SIGINT, without SA_RESTART, and leaves SIGINT blocked.
void install_signal_handler();
// Forks; the parent ends with 0, the child returns detached from the terminal:
// in a session of its own, without a controlling terminal, 0 to 2 on /dev/null.
void become_daemon();

// --- listener (listener.cpp) ---

// The tags of accepted signed triggers, kept while their fire time is fresh,
// so that a captured trigger cannot be sent again. A tag is kept until its
// time lies fresh_past_ms in the past: at most (ahead limit + fresh_past_ms)
// after its acceptance, 62 s at the largest limit. Pulses never overlap and
// the receive waits for each, so in that span at most span / 100 ms + 1
// accepted triggers have fired, and at most max_pending more are waiting:
// 620 + 1 + 16 = 637. Only a pulse that does not run (-t, a failed write)
// lets the table fill; then triggers are refused, never let through unchecked.
constexpr size_t max_tags = (max_schedule_ms + fresh_past_ms) / 100 + 1 + max_pending;
static_assert(max_tags == 637);
struct tag_table {
	uint8_t tag[max_tags][tag_size];
	int64_t expiry[max_tags]; // CLOCK_REALTIME ns after which a copy is stale anyway
	// CLOCK_MONOTONIC ns until which the entry is kept all the same, so that
	// a step of the system clock back cannot revive a copy within its span.
	int64_t mono_expiry[max_tags];
	size_t count;
};

// What the decision needs of the key: the prepared context, a scratch copy
// for each datagram and the accepted tags.
struct trigger_auth {
	hmac_sha256_ctx keyed;
	hmac_sha256_ctx scratch;
	tag_table accepted;
};

// Refused triggers are logged at most once per interval, so that a flood
// cannot fill the log; the record counts the refusals it stands for.
struct refusal_limit {
	bool reported;       // a record has been written
	int64_t last_ns;     // when the last one was
	uint32_t unreported; // refusals since then
};
constexpr int64_t refusal_interval_ns = 1000000000;

// Counts one refusal at monotonic time `now`; true when it is to be logged,
// with *earlier set to the refusals since the last record that were not.
bool refusal_due(refusal_limit *limit, int64_t now, uint32_t *earlier);
// The INFO lines of the start-up summary that belong to fire times:
// scheduled triggers, authenticated triggers and the clock.
void announce_schedule();
[[noreturn]] void run_listener();

// --- authenticated triggers (auth.cpp) ---

// Start-up, before the fork and also with -t: reads the key file named by
// `key` and prepares the context; fatal, naming the file, when it is refused.
void load_key();
// The key's state, or nullptr when `key` is not set.
trigger_auth *key_state();
// At exit: wipes the key's state from memory.
void wipe_key();
// True when `tag` is in the table; drops the entries that have expired by
// `now` (CLOCK_REALTIME) and by `mono_now` (CLOCK_MONOTONIC) both.
bool tag_seen(tag_table *table, const uint8_t *tag, int64_t now, int64_t mono_now = INT64_MIN);
// Remembers `tag` until `expiry` and `mono_expiry`; false when the table is full.
bool tag_record(tag_table *table, const uint8_t *tag, int64_t expiry,
		int64_t mono_expiry = INT64_MIN);

// --- service manager notification (notify.cpp): nothing is sent without NOTIFY_SOCKET ---

// Once per run, when the group is first joined: READY=1, STATUS and, after a fork, MAINPID.
void notify_ready();
// STATUS: the receive fails and the listener backs off.
void notify_backing_off();
// STATUS: the summary again, when the receive works after a back-off.
void notify_receiving();
// STATUS: the interface of the membership is gone.
void notify_interface_gone(const char *name);
// STATUS: the summary again, when the group is joined again on the interface.
void notify_interface_back();
// STOPPING=1, at SIGINT before the line is released.
void notify_stopping();

// --- the trigger line (line.cpp): one interface, the backend chosen once at start-up ---

// Start-up, also with -t: checks the line settings, chooses the sysfs files
// or the character device, and resolves the line; fatal when it names none.
void line_resolve();
// The line as the summary names it after "activating GPIO".
const char *line_text();
// Start-up, not with -t: sysfs export and input, or the request as input.
void line_prepare();
// Just before a pulse whose time is known: does the slow part of its first
// step ahead, so that only the step itself is left for the fire time.
void line_arm();
// Output low, 100 ms, input; false after its ERROR record when a step failed.
bool line_pulse();
// At exit: input again, for a line this run prepared.
void line_release();
// The pulse's 100 ms, in full even when a signal interrupts the sleep.
void pulse_pause();
// With `report`: CLOCK_REALTIME ns read as the last pulse's pause began,
// right after the write that pulled the line low.
extern int64_t pulse_edge_ns;

// --- GPIO line control through sysfs (gpio.cpp) ---

// Each returns 0, or -1 when the write came up short (a debug line says so).
int gpio_set_dir(int gpio, int output);
// Opens the direction file for the next pulse's "out", ahead of its time.
void gpio_arm_pulse(int gpio);
int gpio_set_value(int gpio, int value);
// Exports the line and sets it to input; the line is then this run's to release.
void gpio_export_line(int gpio);
// At exit: sets the line back to input, only if this run prepared it.
void gpio_release_line();
// Direction out, value 0, 100 ms, direction in. False, after one error
// record naming the line and the file, when a write came up short.
bool trigger_pulse(int gpio);

// --- GPIO line control through the character device (gpio_cdev.cpp) ---

// Finds the chip and the line on it, and keeps the chip open for the
// request; every failure is fatal and names what was not found.
void cdev_resolve(const char *chip, const char *line);
// "gpiochip0 (label) line 5 (name)", once resolved.
const char *cdev_line_text();
// Requests the resolved line as an input, consumer "kelvaro", and holds it.
void cdev_request();
// Output low, 100 ms, input. False, after one error record naming the line
// and the step, when a set-config failed.
bool cdev_pulse();
// Sets the line to input and closes the request, only if this run made one.
void cdev_release();

// --- configuration file (config.cpp) ---

// inih callback; nonzero accepts the entry.
int file_parse_handler(void *user, const char *section, const char *name, const char *value);
// Reads configfile when one was named.
void load_config_file();
