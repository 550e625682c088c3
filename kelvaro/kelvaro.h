// kelvaro: multicast trigger daemon. Settings record and shared helpers.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <netinet/in.h>
#include <syslog.h>

constexpr size_t text_size = 40;   // every short text setting, and the sysfs path buffers
constexpr size_t path_size = 4096; // PATH_MAX: the configuration file path is kept whole
constexpr size_t packet_size = 40; // bytes of a datagram that are looked at
constexpr size_t max_allow = 16;   // entries of the sender allow list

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
};

extern kelvaro_config kelvaroconfig;
extern char appname[text_size];
extern char configfile[path_size];
extern int32_t looping;
extern volatile sig_atomic_t interrupt_pending;
extern volatile sig_atomic_t listen_socket;

static_assert(sizeof kelvaroconfig.address == 40);
static_assert(sizeof appname == 40);

// --- helpers (log.cpp) ---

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
// An allow list: IPv4 addresses or address/prefix entries separated by white
// space or commas, at most max_allow of them.
const char *parse_allow_list(const char *text, allow_entry *entries, int32_t *count);
// True when the list is empty or holds the sender (network byte order).
bool sender_allowed(const kelvaro_config &config, in_addr sender);

// --- settings and command line (settings.cpp) ---

void set_start_values();
// Processes the options; returns the index of the first word that is not one.
int parse_command_line(int argc, char **argv);
void apply_defaults();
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
// Forks; the parent ends with 0, the child returns detached from the terminal.
void become_daemon();

// --- listener (listener.cpp) ---

// Fills pieces with the 17 dump records of row `row` of an n-byte datagram.
void dump_row(const uint8_t *data, size_t n, size_t row, char pieces[17][8]);
// The per-datagram decision with its log lines; true when the datagram is a trigger.
bool handle_datagram(const uint8_t *data, size_t n, in_addr sender);
[[noreturn]] void run_listener();

// --- GPIO line control (gpio.cpp) ---

// Each returns 0, or -1 when the write came up short (a debug line says so).
int gpio_set_dir(int gpio, int output);
int gpio_set_value(int gpio, int value);
// Exports the line and sets it to input; the line is then this run's to release.
void gpio_export_line(int gpio);
// At exit: sets the line back to input, only if this run prepared it.
void line_release();
// Direction out, value 0, 100 ms, direction in. False, after one error
// record naming the line and the file, when a write came up short.
bool trigger_pulse(int gpio);

// --- configuration file (config.cpp) ---

// inih callback; nonzero accepts the entry.
int file_parse_handler(void *user, const char *section, const char *name, const char *value);
// Reads configfile when one was named.
void load_config_file();
