// kelvaro-send: sends the camera trigger datagram, the 4-byte payload cookie
// most significant byte first, to a multicast group (or any IPv4 address) and
// UDP port, once or a given number of times; with -a, followed by the time at
// which the cameras are to fire; with -k, followed by that time and the tag
// of the shared key. -m, -p and -c mean what they
// mean to the daemon, with the same defaults and the same checked
// conversions, so that the same words on both command lines always match.
// -K writes a new key file and sends nothing. With -R it then reads the
// boards' reports on the socket it sent from, prints one line per report (or
// a JSON object with -j) and a summary; with -e it counts the boards that never
// reported (with -E, names them from a roster), and repeats a trigger that
// fires ahead against datagram loss. -S asks the boards for their status and
// measures their clocks instead (rig_status.cpp).
//
// Exit status: 0 when every datagram was sent (or the key written), 1 when a
// socket call, a send, the key file or standard output failed, 2 when the
// command line (or the roster) was refused (nothing is sent then); with -R,
// 3 when a board that reported did not fire, or fewer than the expected
// boards fired; with -S, 3 when a board is not synchronised, beyond -O, or
// missing.
#include "auth.h"
#include "convert.h"
#include "settings.h"
#include "report.h"
#include "send.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

hmac_sha256_ctx keyed;
hmac_sha256_ctx scratch;
const char *progname = "kelvaro-send";

namespace {

constexpr int default_ttl = 1; // the local network only, as a trigger is meant
constexpr int64_t default_count = 1;
constexpr int64_t default_interval_ms = 1000;
constexpr int64_t max_interval_ms = 3600 * 1000;
constexpr int64_t max_report_ms = 60000;
constexpr int64_t max_offset_us = 10000000;
constexpr int repeats = 4; // at first send + k * ahead / 8, k = 1 .. 4
// -S: queries, their spacing and the wait after the last, unless given.
constexpr int64_t status_count = 4;
constexpr int64_t status_interval_ms = 20;
constexpr int64_t status_wait_ms = 200;

// The key's prepared context is wiped at exit (wipe_sender_key, by atexit, so
// that every way out does it).
void wipe_sender_key()
{
	explicit_bzero(&keyed, sizeof keyed);
	explicit_bzero(&scratch, sizeof scratch);
}

void send_synopsis(FILE *out)
{
	fprintf(out,
		"Usage: %s [-h] [-v] [-m <group address>] [-p <port>] [-c <payload cookie>] "
		"[-i <interface address>] [-T <ttl>] [-r <count>] [-w <milliseconds>] "
		"[-a <milliseconds>] [-k <key file>] [-R <milliseconds> [-e <count> | -E <roster "
		"file>] [-j]]\n"
		"       %s -S [-v] [-m <group address>] [-p <port>] [-c <payload cookie>] "
		"[-i <interface address>] [-T <ttl>] [-r <count>] [-w <milliseconds>] "
		"[-k <key file>] [-R <milliseconds>] [-e <count> | -E <roster file>] "
		"[-O <microseconds>] [-j]\n"
		"       %s -K <new key file>\n",
		progname, progname, progname);
}

void send_usage(FILE *out)
{
	fprintf(out, "%s - sends the kelvaro camera trigger datagram\n\n", progname);
	send_synopsis(out);
	const char *indent = "  ";
	fprintf(out, "%s%-24s%s\n", indent, "-h", "print usage information");
	fprintf(out, "%s%-24s%s\n", indent, "-v", "print a line for every datagram sent");
	fprintf(out, "%s%-24sIPv4 address to send to, normally a multicast group.  Default: %s\n",
		indent, "-m <group address>", default_address);
	fprintf(out, "%s%-24sUDP port (1 .. 65535).  Default: %d\n", indent, "-p <port>",
		default_port);
	fprintf(out,
		"%s%-24sFirst 4 bytes of the datagram (network order): 0x hexadecimal, "
		"leading 0 octal, else decimal.  Default: 0x%X\n",
		indent, "-c <payload cookie>", static_cast<unsigned>(default_payload));
	fprintf(out,
		"%s%-24sIPv4 address of the interface to send multicast through.  Default: "
		"chosen by the routing table\n",
		indent, "-i <interface address>");
	fprintf(out, "%s%-24sMulticast time to live (0 .. 255).  Default: %d\n", indent, "-T <ttl>",
		default_ttl);
	fprintf(out, "%s%-24sNumber of datagrams (1 .. %d).  Default: %d\n", indent, "-r <count>",
		INT32_MAX, static_cast<int>(default_count));
	fprintf(out, "%s%-24sPause between datagrams (0 .. %d).  Default: %d\n", indent,
		"-w <milliseconds>", static_cast<int>(max_interval_ms),
		static_cast<int>(default_interval_ms));
	fprintf(out,
		"%s%-24sFire this long after sending (0 .. %d): adds the fire time, for a "
		"daemon with schedule set.  Default: at once\n",
		indent, "-a <milliseconds>", static_cast<int>(max_schedule_ms));
	fprintf(out,
		"%s%-24sSign each datagram with the key in this file, for a daemon with key "
		"set: adds the fire time (now, or -a ahead) and the tag\n",
		indent, "-k <key file>");
	fprintf(out, "%s%-24sWrite a new random key to this file, which must not exist, and exit\n",
		indent, "-K <new key file>");
	fprintf(out,
		"%s%-24sRead the boards' reports until this long after the fire time (0 .. %d), "
		"then print a summary; needs -r 1\n",
		indent, "-R <milliseconds>", static_cast<int>(max_report_ms));
	fprintf(out,
		"%s%-24sBoards expected to report (1 .. %d): counts the missing ones, and "
		"repeats a trigger sent ahead (-a) until they have answered; needs -R or -S. "
		"Up to %d boards are followed, or this many when more\n",
		indent, "-e <count>", static_cast<int>(max_expected), static_cast<int>(min_boards));
	fprintf(out,
		"%s%-24sThe boards expected, by name, one a line: as -e with their count, and "
		"names the missing and unexpected ones; needs -R or -S\n",
		indent, "-E <roster file>");
	fprintf(out, "%s%-24s%s\n", indent, "-j",
		"print the reports and the summary as JSON Lines; needs -R or -S");
	fprintf(out,
		"%s%-24sAsk the boards for their status and measure their clocks; nothing fires. "
		"-r queries (default %d) -w apart (default %d), answers read until -R after the "
		"last (default %d); -c 0 asks every board\n",
		indent, "-S", static_cast<int>(status_count), static_cast<int>(status_interval_ms),
		static_cast<int>(status_wait_ms));
	fprintf(out,
		"%s%-24sThe largest |offset| + delay/2 of a board's clock (1 .. %d); needs -S\n",
		indent, "-O <microseconds>", static_cast<int>(max_offset_us));
	fputs("Exit status: 0 when every datagram was sent, 1 when one was not or the output "
	      "could not be written, 2 for a command-line or roster error; with -R, 3 when a "
	      "board did not fire or fewer than expected fired; with -S, 3 when a board is "
	      "not synchronised, beyond -O, or missing.\n",
	      out);
}

// Reports a refused command line and ends with status_usage.
[[noreturn]] void refuse(const char *format, ...) __attribute__((format(printf, 1, 2)));

void refuse(const char *format, ...)
{
	fprintf(stderr, "%s: ", progname);
	va_list ap;
	va_start(ap, format);
	vfprintf(stderr, format, ap);
	va_end(ap);
	fputc('\n', stderr);
	send_synopsis(stderr);
	exit(status_usage);
}

int64_t option_number(char option, const char *what, const char *text, int64_t min, int64_t max)
{
	int64_t value = 0;
	const char *why = parse_decimal(text, min, max, &value);
	if (why)
		refuse("invalid %s given with -%c: \"%s\" is %s, expected %lld to %lld", what,
		       option, text, why, static_cast<long long>(min), static_cast<long long>(max));
	return value;
}

// Dotted-decimal only: a typing error must not turn into another address.
in_addr option_address(char option, const char *what, const char *text)
{
	in_addr address;
	if (inet_pton(AF_INET, text, &address) != 1)
		refuse("invalid %s given with -%c: \"%s\" is not a dotted-decimal IPv4 address",
		       what, option, text);
	return address;
}

void parse_options(int argc, char **argv, send_options *o)
{
	o->group_text = default_address;
	inet_pton(AF_INET, default_address, &o->group);
	o->port = static_cast<uint16_t>(default_port);
	o->cookie = static_cast<uint32_t>(default_payload);
	o->interface_text = nullptr;
	o->interface.s_addr = htonl(INADDR_ANY);
	o->ttl = default_ttl;
	o->count = default_count;
	o->interval_ms = default_interval_ms;
	o->ahead_ms = -1;
	o->key_file = nullptr;
	o->new_key = nullptr;
	o->report_ms = -1;
	o->expected = 0;
	o->roster_file = nullptr;
	o->names = nullptr;
	o->status = false;
	o->offset_us = 0;
	o->json = false;
	o->verbose = false;
	bool count_given = false, interval_given = false;

	int opt;
	uint32_t cookie;
	const char *why;
	while ((opt = getopt(argc, argv, "hvm:p:c:i:T:r:w:a:k:K:R:e:jSE:O:")) != -1) {
		switch (opt) {
		case 'h':
			send_usage(stdout);
			exit(0);
		case 'v':
			o->verbose = true;
			break;
		case 'm':
			o->group = option_address('m', "group address", optarg);
			o->group_text = optarg;
			break;
		case 'p':
			o->port =
				static_cast<uint16_t>(option_number('p', "port", optarg, 1, 65535));
			break;
		case 'c':
			why = parse_cookie(optarg, &cookie);
			if (why)
				refuse("invalid payload cookie given with -c: \"%s\" is %s, "
				       "expected 0 "
				       "to 0xFFFFFFFF without a sign",
				       optarg, why);
			o->cookie = cookie;
			break;
		case 'i':
			o->interface = option_address('i', "interface address", optarg);
			o->interface_text = optarg;
			break;
		case 'T':
			o->ttl = static_cast<int>(option_number('T', "TTL", optarg, 0, 255));
			break;
		case 'r':
			o->count = option_number('r', "count", optarg, 1, INT32_MAX);
			count_given = true;
			break;
		case 'w':
			o->interval_ms = option_number('w', "interval", optarg, 0, max_interval_ms);
			interval_given = true;
			break;
		case 'a':
			o->ahead_ms = option_number('a', "time ahead", optarg, 0, max_schedule_ms);
			break;
		case 'k':
			o->key_file = optarg;
			break;
		case 'K':
			o->new_key = optarg;
			break;
		case 'R':
			o->report_ms =
				option_number('R', "report window", optarg, 0, max_report_ms);
			break;
		case 'e':
			o->expected = option_number('e', "expected count", optarg, 1, max_expected);
			break;
		case 'j':
			o->json = true;
			break;
		case 'S':
			o->status = true;
			break;
		case 'E':
			o->roster_file = optarg;
			break;
		case 'O':
			o->offset_us = option_number('O', "offset bound", optarg, 1, max_offset_us);
			break;
		default:
			// getopt has already named the option on standard error.
			send_synopsis(stderr);
			exit(status_usage);
		}
	}
	if (optind < argc)
		refuse("unexpected argument \"%s\": every setting is an option", argv[optind]);
	if (o->expected && o->roster_file)
		refuse("-e and -E both name the boards expected: give one of them");
	if (o->status) {
		if (o->ahead_ms >= 0)
			refuse("-S asks the boards and fires nothing: -a has no meaning with it");
		if (!count_given)
			o->count = status_count;
		if (!interval_given)
			o->interval_ms = status_interval_ms;
		if (o->report_ms < 0)
			o->report_ms = status_wait_ms;
		return;
	}
	// The reports answer one trigger: those of several would mix.
	if (o->report_ms >= 0 && o->count != 1)
		refuse("-R reads the reports of one trigger: it needs -r 1");
	if (o->report_ms < 0 && o->expected)
		refuse("-e counts reports: it needs -R");
	if (o->report_ms < 0 && o->roster_file)
		refuse("-E names the boards expected: it needs -R or -S");
	if (o->report_ms < 0 && o->json)
		refuse("-j prints reports: it needs -R");
	if (o->offset_us)
		refuse("-O bounds the boards' clocks: it needs -S");
}

// Static: a thousand names do not belong on the stack.
roster listed;

// Reads -E's roster; a bad one ends the run as a refused command line.
void load_roster(send_options *o)
{
	char why[96];
	size_t line = 0;
	if (read_roster(o->roster_file, &listed, &line, why, sizeof why)) {
		if (line)
			fprintf(stderr, "%s: roster %s line %zu: %s\n", progname, o->roster_file,
				line, why);
		else
			fprintf(stderr, "%s: cannot read roster %s: %s\n", progname, o->roster_file,
				why);
		exit(status_usage);
	}
	o->names = &listed;
	o->expected = static_cast<int64_t>(listed.count);
}

// Ends with status_failed after a socket call that the whole run depends on.
[[noreturn]] void fail(const char *what, const char *detail, int err)
{
	fprintf(stderr, "%s: %s%s: %s\n", progname, what, detail, strerror(err));
	exit(status_failed);
}

} // namespace

int open_sender(const send_options &o)
{
	int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sock < 0)
		fail("cannot open a UDP socket", "", errno);
	if (o.interface_text &&
	    setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &o.interface, sizeof o.interface) < 0)
		fail("cannot send through the interface with address ", o.interface_text, errno);
	int ttl = o.ttl;
	if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0)
		fail("cannot set the multicast TTL", "", errno);
	return sock;
}

uint64_t realtime_ns()
{
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

size_t boards_followed(const send_options &o)
{
	return o.expected > static_cast<int64_t>(min_boards) ? static_cast<size_t>(o.expected)
							     : min_boards;
}

namespace {

// The first failure of a write to standard output, kept for finish_output.
int output_error;

} // namespace

void flush_output()
{
	errno = 0;
	if (fflush(stdout) != 0 && !output_error)
		output_error = errno ? errno : EIO;
}

int finish_output(int status)
{
	errno = 0;
	flush_output();
	if (ferror(stdout) && !output_error)
		output_error = EIO;
	if (!output_error)
		return status;
	fprintf(stderr, "%s: cannot write to standard output: %s\n", progname,
		strerror(output_error));
	return status_failed;
}

// JSON strings: the characters are 0x20..0x7E, so only the quote and the
// backslash need an escape.
void print_json_text(const char *text)
{
	putchar('"');
	for (const char *c = text; *c; c++) {
		if (*c == '"' || *c == '\\')
			putchar('\\');
		putchar(*c);
	}
	putchar('"');
}

namespace {

[[noreturn]] void fail_key(const char *what, const char *path, const char *why)
{
	fprintf(stderr, "%s: %s %s: %s\n", progname, what, path, why);
	exit(status_failed);
}

void load_key(const char *path)
{
	uint8_t key[key_size];
	const char *why = read_key_file(path, key);
	if (why)
		fail_key("cannot use key file", path, why);
	atexit(wipe_sender_key);
	hmac_sha256_set_key(&keyed, sizeof key, key);
	explicit_bzero(key, sizeof key);
}

// A new file only, mode 0600 whatever the umask: an existing one may be the
// key that the cameras hold, and a key others can read is no key.
void write_key(const char *path)
{
	uint8_t key[key_size];
	size_t got = 0;
	while (got < sizeof key) {
		ssize_t n = getrandom(key + got, sizeof key - got, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			fail_key("cannot make a key for", path, strerror(errno));
		got += static_cast<size_t>(n);
	}
	char text[2 * key_size + 1];
	for (size_t i = 0; i < sizeof key; i++) {
		text[2 * i] = "0123456789abcdef"[key[i] >> 4];
		text[2 * i + 1] = "0123456789abcdef"[key[i] & 15];
	}
	text[2 * key_size] = '\n';
	explicit_bzero(key, sizeof key);
	const char *why = nullptr;
	int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0) {
		why = strerror(errno);
	} else {
		errno = 0; // a short write sets none
		if (fchmod(fd, 0600) < 0 ||
		    write(fd, text, sizeof text) != static_cast<ssize_t>(sizeof text) ||
		    fsync(fd) < 0)
			why = errno ? strerror(errno) : "short write";
		if (close(fd) < 0 && !why)
			why = strerror(errno);
		// Half a key must not be left to be taken for one.
		if (why)
			unlink(path);
	}
	explicit_bzero(text, sizeof text);
	if (why)
		fail_key("cannot write key file", path, why);
}

void pause_ms(int64_t ms)
{
	timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
	while (nanosleep(&left, &left) != 0 && errno == EINTR) {
	}
}

// One trigger on its way: what was sent, and to where.
struct trigger {
	int sock;
	sockaddr_in to;
	const uint8_t *datagram;
	size_t size;
	uint64_t fire_time; // 0: none
};

// Sends the datagram once; false, with the reason on standard error, when it
// did not go out.
bool send_trigger(const send_options &o, const trigger &t, const char *what)
{
	ssize_t sent = sendto(t.sock, t.datagram, t.size, 0,
			      reinterpret_cast<const sockaddr *>(&t.to), sizeof t.to);
	if (sent != static_cast<ssize_t>(t.size)) {
		fprintf(stderr, "%s: %s to %s port %u not sent: %s\n", progname, what, o.group_text,
			static_cast<unsigned>(o.port), sent < 0 ? strerror(errno) : "short send");
		return false;
	}
	return true;
}

// What is known of a board: its last report decides, but for a fired one:
// once fired, a board stays fired whatever it answers to later copies (a
// copy that reaches it after the pulse, when its clock leads or it was busy).
struct board_state {
	in_addr_t address;
	uint8_t outcome;
	bool answered; // accepted or fired, once or more
	uint64_t time;
	char name[report_name_size + 1]; // of its first report
};

struct reports_read {
	board_state *boards; // boards_followed() of them, on the heap
	size_t room;
	size_t count;
	uint32_t *slots; // a hash of the addresses: index + 1, 0 free
	size_t slot_mask;
	size_t answered;       // boards that have answered accepted or fired
	bool *listed_answered; // per roster name
	size_t listed_count;   // roster names among them
	int64_t ignored;
};

reports_read seen;

void follow_boards(const send_options &o)
{
	seen.room = boards_followed(o);
	size_t slots = 1;
	while (slots < 2 * seen.room)
		slots *= 2;
	seen.boards = static_cast<board_state *>(calloc(seen.room, sizeof *seen.boards));
	seen.slots = static_cast<uint32_t *>(calloc(slots, sizeof *seen.slots));
	seen.listed_answered = static_cast<bool *>(calloc(roster_max, sizeof(bool)));
	if (!seen.boards || !seen.slots || !seen.listed_answered)
		fail("cannot follow the boards", "", ENOMEM);
	seen.slot_mask = slots - 1;
}

// The board with this address, added when it is new; nullptr when the table is full.
board_state *board_at(in_addr_t address)
{
	size_t slot = (address * 2654435761u) & seen.slot_mask;
	for (; seen.slots[slot]; slot = (slot + 1) & seen.slot_mask) {
		board_state *b = &seen.boards[seen.slots[slot] - 1];
		if (b->address == address)
			return b;
	}
	if (seen.count == seen.room)
		return nullptr;
	board_state *b = &seen.boards[seen.count++];
	seen.slots[slot] = static_cast<uint32_t>(seen.count);
	b->address = address;
	b->outcome = 0;
	b->answered = false;
	b->name[0] = '\0';
	return b;
}

void print_report(const send_options &o, const report_fields &f, const char *address)
{
	const char *detail = detail_text(f.outcome, f.detail);
	const bool timed_fire = f.outcome == outcome_fired && f.fire_time != 0;
	// The difference taken unsigned, then read signed: parse_report has
	// refused every fired report more than a minute off, so it fits.
	const long long late_us = static_cast<long long>(f.time - f.fire_time) / 1000;
	if (o.json) {
		printf("{\"address\": \"%s\", \"name\": ", address);
		print_json_text(f.name);
		printf(", \"outcome\": \"%s\", \"detail\": ", outcome_text(f.outcome));
		if (detail)
			printf("\"%s\"", detail);
		else
			fputs("null", stdout);
		printf(", \"fire_time\": %llu, \"time\": %llu",
		       static_cast<unsigned long long>(f.fire_time),
		       static_cast<unsigned long long>(f.time));
		if (timed_fire)
			printf(", \"late_us\": %lld", late_us);
		printf(", \"clock\": \"%s\", \"clock_error_us\": ", clock_text(f.clock));
		if (f.clock_error_us == clock_error_unknown)
			fputs("null}\n", stdout);
		else
			printf("%u}\n", static_cast<unsigned>(f.clock_error_us));
	} else {
		printf("%s at %s: %s", f.name[0] ? f.name : "(no name)", address,
		       outcome_text(f.outcome));
		if (detail)
			printf(" (%s)", detail);
		if (timed_fire)
			printf(", %lld us late", late_us);
		printf(", clock %s, error ", clock_text(f.clock));
		if (f.clock_error_us == clock_error_unknown)
			fputs("unknown\n", stdout);
		else
			printf("%u us\n", static_cast<unsigned>(f.clock_error_us));
	}
	flush_output();
}

// True while a repeat may still be needed: fewer than the expected boards
// (with a roster, not every listed one) have answered.
bool answers_wanted(const send_options &o)
{
	if (o.names)
		return seen.listed_count < o.names->count;
	return static_cast<int64_t>(seen.answered) < o.expected;
}

// Reads one datagram off the socket, if one is there, and takes it in when it
// is a report on this trigger.
void read_report(const send_options &o, const trigger &t)
{
	uint8_t data[report_signed_size];
	sockaddr_in from;
	socklen_t from_size = sizeof from;
	// MSG_TRUNC: the length of the whole datagram, so a longer one is not taken
	// for a report.
	ssize_t n = recvfrom(t.sock, data, sizeof data, MSG_DONTWAIT | MSG_TRUNC,
			     reinterpret_cast<sockaddr *>(&from), &from_size);
	if (n < 0)
		return; // nothing there, or an ICMP error of the send: no report either way
	report_fields f;
	board_state *b = nullptr;
	if (from_size == sizeof from && from.sin_family == AF_INET &&
	    parse_report(data, static_cast<size_t>(n), o.key_file ? &keyed : nullptr, &scratch,
			 &f) &&
	    f.cookie == o.cookie && (f.fire_time == t.fire_time || f.fire_time == 0))
		b = board_at(from.sin_addr.s_addr);
	if (!b) {
		seen.ignored++;
		return;
	}
	if (!b->outcome)
		memcpy(b->name, f.name, sizeof b->name);
	if (!b->answered && (f.outcome == outcome_accepted || f.outcome == outcome_fired)) {
		b->answered = true;
		seen.answered++;
		const long at = o.names ? roster_find(*o.names, b->name) : -1;
		if (at >= 0 && !seen.listed_answered[at]) {
			seen.listed_answered[at] = true;
			seen.listed_count++;
		}
	}
	if (b->outcome != outcome_fired) {
		b->outcome = f.outcome;
		b->time = f.time;
	}
	char address[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
	print_report(o, f, address);
}

// True when a board of this name reported.
bool name_seen(const char *name)
{
	for (size_t i = 0; i < seen.count; i++)
		if (strcmp(seen.boards[i].name, name) == 0)
			return true;
	return false;
}

// The roster's names that no board reported under (missing), or the names
// of boards that reported but are not listed (unexpected); their count.
size_t print_names(const send_options &o, bool missing, bool json)
{
	size_t printed = 0;
	const auto one = [&](const char *name) {
		if (json) {
			fputs(printed ? ", " : "", stdout);
			print_json_text(name);
		} else {
			printf("%s%s", printed ? ", " : "", name);
		}
		printed++;
	};
	if (missing) {
		for (size_t i = 0; i < o.names->count; i++)
			if (!name_seen(o.names->names[i]))
				one(o.names->names[i]);
	} else {
		for (size_t i = 0; i < seen.count; i++)
			if (roster_find(*o.names, seen.boards[i].name) < 0)
				one(seen.boards[i].name);
	}
	return printed;
}

size_t count_missing(const send_options &o)
{
	size_t missing = 0;
	for (size_t i = 0; i < o.names->count; i++)
		missing += !name_seen(o.names->names[i]);
	return missing;
}

bool any_unexpected(const send_options &o)
{
	for (size_t i = 0; i < seen.count; i++)
		if (roster_find(*o.names, seen.boards[i].name) < 0)
			return true;
	return false;
}

// The summary and the exit status of the reports read.
int summarise(const send_options &o)
{
	int64_t fired = 0, refused = 0, failed = 0;
	uint64_t first = 0, last = 0;
	for (size_t i = 0; i < seen.count; i++) {
		const board_state &b = seen.boards[i];
		if (b.outcome == outcome_fired) {
			if (fired == 0 || b.time < first)
				first = b.time;
			if (fired == 0 || b.time > last)
				last = b.time;
			fired++;
		}
		refused += b.outcome == outcome_refused;
		failed += b.outcome == outcome_failed;
	}
	const int64_t boards = static_cast<int64_t>(seen.count);
	int64_t missing = o.expected > boards ? o.expected - boards : 0;
	if (o.names)
		missing = static_cast<int64_t>(count_missing(o));
	char spread[24] = "null";
	if (fired >= 2)
		snprintf(spread, sizeof spread, "%llu",
			 static_cast<unsigned long long>((last - first) / 1000));
	if (o.json) {
		printf("{\"summary\": {\"fired\": %lld, \"refused\": %lld, \"failed\": %lld, "
		       "\"boards\": %lld, ",
		       static_cast<long long>(fired), static_cast<long long>(refused),
		       static_cast<long long>(failed), static_cast<long long>(boards));
		if (o.expected || o.names)
			printf("\"expected\": %lld, \"missing\": %lld, ",
			       static_cast<long long>(o.expected), static_cast<long long>(missing));
		else
			fputs("\"expected\": null, \"missing\": null, ", stdout);
		if (o.names) {
			fputs("\"missing_names\": [", stdout);
			print_names(o, true, true);
			fputs("], \"unexpected_names\": [", stdout);
			print_names(o, false, true);
			fputs("], ", stdout);
		}
		printf("\"ignored\": %lld, \"spread_us\": %s}}\n",
		       static_cast<long long>(seen.ignored), spread);
	} else {
		printf("%lld boards: %lld fired, %lld refused, %lld failed",
		       static_cast<long long>(boards), static_cast<long long>(fired),
		       static_cast<long long>(refused), static_cast<long long>(failed));
		if (o.expected || o.names)
			printf(", %lld missing of %lld expected", static_cast<long long>(missing),
			       static_cast<long long>(o.expected));
		if (o.names && missing) {
			fputs(": ", stdout);
			print_names(o, true, false);
		}
		if (o.names && any_unexpected(o)) {
			fputs("; unexpected: ", stdout);
			print_names(o, false, false);
		}
		printf("; %lld ignored; spread %s%s\n", static_cast<long long>(seen.ignored),
		       fired >= 2 ? spread : "-", fired >= 2 ? " us" : "");
	}
	flush_output();
	const bool all_fired = fired == boards && fired >= o.expected && missing == 0;
	return all_fired ? 0 : status_not_fired;
}

// Reads the reports until the window closes, repeating a trigger that fires
// ahead while fewer than the expected boards have answered; then the summary.
// *send_failed is set when a repeat did not go out.
int collect_reports(const send_options &o, const trigger &t, uint64_t last_send, bool *send_failed)
{
	const uint64_t window = static_cast<uint64_t>(o.report_ms) * 1000000u;
	const uint64_t end = t.fire_time ? t.fire_time + window : last_send + window;
	// Only a trigger with a time ahead is repeated: a copy is then the same
	// trigger to the daemon, while a copy of one that fires at once fires again.
	const uint64_t ahead = o.ahead_ms > 0 ? static_cast<uint64_t>(o.ahead_ms) * 1000000u : 0;
	const uint64_t first_send = t.fire_time - ahead;
	int next = (o.expected || o.names) && ahead ? 1 : repeats + 1;
	for (;;) {
		uint64_t now = realtime_ns();
		for (; next <= repeats && now >= first_send + next * ahead / 8; next++) {
			if (!answers_wanted(o))
				continue;
			char what[48];
			snprintf(what, sizeof what, "repeat %d of the datagram", next);
			if (!send_trigger(o, t, what))
				*send_failed = true;
			else if (o.verbose)
				fprintf(o.json ? stderr : stdout,
					"sent 0x%08X to %s port %u to fire at %llu (repeat %d)\n",
					o.cookie, o.group_text, static_cast<unsigned>(o.port),
					static_cast<unsigned long long>(t.fire_time), next);
			now = realtime_ns();
		}
		if (now >= end)
			break;
		uint64_t wake = end;
		if (next <= repeats && first_send + next * ahead / 8 < wake)
			wake = first_send + next * ahead / 8;
		const uint64_t wait = wake - now;
		timespec timeout{static_cast<time_t>(wait / 1000000000u),
				 static_cast<long>(wait % 1000000000u)};
		pollfd p{t.sock, POLLIN, 0};
		if (ppoll(&p, 1, &timeout, nullptr) > 0)
			read_report(o, t);
	}
	return summarise(o);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc > 0 && argv[0][0] != '\0')
		progname = argv[0];
	send_options o;
	parse_options(argc, argv, &o);
	if (o.new_key) {
		write_key(o.new_key);
		return 0;
	}
	if (o.roster_file)
		load_roster(&o);
	if (o.key_file)
		load_key(o.key_file);

	int sock = open_sender(o);
	if (o.status) {
		const int answer = run_status(o, sock);
		close(sock);
		return finish_output(answer);
	}
	sockaddr_in to;
	memset(&to, 0, sizeof to);
	to.sin_family = AF_INET;
	to.sin_addr = o.group;
	to.sin_port = htons(o.port);
	uint8_t datagram[tag_end] = {
		static_cast<uint8_t>(o.cookie >> 24), static_cast<uint8_t>(o.cookie >> 16),
		static_cast<uint8_t>(o.cookie >> 8), static_cast<uint8_t>(o.cookie)};
	// A signed trigger always carries its time: the tag covers it, so that a
	// copy is stale soon after.
	const bool timed = o.ahead_ms >= 0 || o.key_file;
	const int64_t ahead_ms = o.ahead_ms < 0 ? 0 : o.ahead_ms;
	const size_t size = o.key_file ? tag_end : timed ? fire_time_end : 4;

	int64_t failed = 0;
	uint64_t last_send = 0;
	for (int64_t i = 1; i <= o.count; i++) {
		if (timed) {
			// Stamped just before the send, so that the time ahead is what
			// the receivers have.
			uint64_t fire = realtime_ns() + static_cast<uint64_t>(ahead_ms) * 1000000u;
			store_fire_time(datagram + 4, fire);
			if (o.key_file)
				make_tag(&keyed, &scratch, datagram, datagram + fire_time_end);
		}
		ssize_t sent = sendto(sock, datagram, size, 0,
				      reinterpret_cast<const sockaddr *>(&to), sizeof to);
		last_send = realtime_ns();
		if (sent != static_cast<ssize_t>(size)) {
			// Later datagrams are still tried: the fault may pass, and every
			// one that goes out is a trigger the user asked for.
			fprintf(stderr, "%s: datagram %lld of %lld to %s port %u not sent: %s\n",
				progname, static_cast<long long>(i),
				static_cast<long long>(o.count), o.group_text,
				static_cast<unsigned>(o.port),
				sent < 0 ? strerror(errno) : "short send");
			failed++;
		} else if (o.verbose) {
			char when[48] = "";
			if (timed)
				snprintf(when, sizeof when, " to fire at %llu",
					 static_cast<unsigned long long>(
						 packet_fire_time(datagram + 4)));
			// Standard output is the JSON Lines' alone.
			FILE *out = o.json ? stderr : stdout;
			fprintf(out, "sent 0x%08X to %s port %u%s (%lld of %lld)\n", o.cookie,
				o.group_text, static_cast<unsigned>(o.port), when,
				static_cast<long long>(i), static_cast<long long>(o.count));
			if (out == stdout)
				flush_output();
		}
		if (i < o.count)
			pause_ms(o.interval_ms);
	}
	int status = 0;
	if (o.report_ms >= 0 && !failed) {
		const trigger t{sock, to, datagram, size,
				timed ? packet_fire_time(datagram + 4) : 0};
		bool repeat_failed = false;
		follow_boards(o);
		status = collect_reports(o, t, last_send, &repeat_failed);
		if (repeat_failed)
			status = status_failed;
	}
	close(sock);
	if (failed) {
		fprintf(stderr, "%s: %lld of %lld datagrams not sent\n", progname,
			static_cast<long long>(failed), static_cast<long long>(o.count));
		status = status_failed;
	}
	return finish_output(status);
}
