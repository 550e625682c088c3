// kelvaro-send: sends the camera trigger datagram, the 4-byte payload cookie
// most significant byte first, to a multicast group (or any IPv4 address) and
// UDP port, once or a given number of times; with -a, followed by the time at
// which the cameras are to fire; with -k, followed by that time and the tag
// of the shared key. -m, -p and -c mean what they
// mean to the daemon, with the same defaults and the same checked
// conversions, so that the same words on both command lines always match.
// -K writes a new key file and sends nothing.
//
// Exit status: 0 when every datagram was sent (or the key written), 1 when a
// socket call, a send or the key file failed, 2 when the command line was
// refused (nothing is sent then).
#include "kelvaro.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int status_failed = 1;
constexpr int status_usage = 2;

constexpr int default_ttl = 1; // the local network only, as a trigger is meant
constexpr int64_t default_count = 1;
constexpr int64_t default_interval_ms = 1000;
constexpr int64_t max_interval_ms = 3600 * 1000;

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
	int64_t ahead_ms;     // negative: no fire time, 4 bytes
	const char *key_file; // -k: signed, 28 bytes; nullptr: no tag
	const char *new_key;  // -K: the key file to write, then exit
	bool verbose;
};

// The key's prepared context, wiped at exit (wipe_sender_key, by atexit, so that
// every way out does it).
hmac_sha256_ctx keyed;
hmac_sha256_ctx scratch;

void wipe_sender_key()
{
	explicit_bzero(&keyed, sizeof keyed);
	explicit_bzero(&scratch, sizeof scratch);
}

const char *progname = "kelvaro-send";

void send_synopsis(FILE *out)
{
	fprintf(out,
		"Usage: %s [-h] [-v] [-m <group address>] [-p <port>] [-c <payload cookie>] "
		"[-i <interface address>] [-T <ttl>] [-r <count>] [-w <milliseconds>] "
		"[-a <milliseconds>] [-k <key file>]\n"
		"       %s -K <new key file>\n",
		progname, progname);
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
	fputs("Exit status: 0 when every datagram was sent, 1 when one was not, 2 for a "
	      "command-line error.\n",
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
	o->verbose = false;

	int opt;
	uint32_t cookie;
	const char *why;
	while ((opt = getopt(argc, argv, "hvm:p:c:i:T:r:w:a:k:K:")) != -1) {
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
			break;
		case 'w':
			o->interval_ms = option_number('w', "interval", optarg, 0, max_interval_ms);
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
		default:
			// getopt has already named the option on standard error.
			send_synopsis(stderr);
			exit(status_usage);
		}
	}
	if (optind < argc)
		refuse("unexpected argument \"%s\": every setting is an option", argv[optind]);
}

// Ends with status_failed after a socket call that the whole run depends on.
[[noreturn]] void fail(const char *what, const char *detail, int err)
{
	fprintf(stderr, "%s: %s%s: %s\n", progname, what, detail, strerror(err));
	exit(status_failed);
}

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
	if (o.key_file)
		load_key(o.key_file);

	int sock = open_sender(o);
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
	for (int64_t i = 1; i <= o.count; i++) {
		if (timed) {
			// Stamped just before the send, so that the time ahead is what
			// the receivers have.
			timespec now;
			clock_gettime(CLOCK_REALTIME, &now);
			uint64_t fire = static_cast<uint64_t>(now.tv_sec) * 1000000000u +
					static_cast<uint64_t>(now.tv_nsec) +
					static_cast<uint64_t>(ahead_ms) * 1000000u;
			store_fire_time(datagram + 4, fire);
			if (o.key_file)
				make_tag(&keyed, &scratch, datagram, datagram + fire_time_end);
		}
		ssize_t sent = sendto(sock, datagram, size, 0,
				      reinterpret_cast<const sockaddr *>(&to), sizeof to);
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
			printf("sent 0x%08X to %s port %u%s (%lld of %lld)\n", o.cookie,
			       o.group_text, static_cast<unsigned>(o.port), when,
			       static_cast<long long>(i), static_cast<long long>(o.count));
			fflush(stdout);
		}
		if (i < o.count)
			pause_ms(o.interval_ms);
	}
	close(sock);
	if (failed) {
		fprintf(stderr, "%s: %lld of %lld datagrams not sent\n", progname,
			static_cast<long long>(failed), static_cast<long long>(o.count));
		return status_failed;
	}
	return 0;
}
