// The settings record, the command line and the usage text.
#include "settings.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "convert.h"
#include "lifecycle.h"
#include "line.h"
#include "log.h"

// Zeroed before main as a static, but zero is a valid value for several settings, so
// set_start_values must still run to mark them unset.
kelvaro_config kelvaroconfig;
char configfile[path_size];

namespace {

constexpr const char *port_range = "1 to 65535";
constexpr const char *cookie_range = "0 to 0xFFFFFFFF without a sign";

} // namespace

// Must run before parse_command_line, since it would wipe what the options set. -1 marks a number
// as unset because 0 can be a real choice, as with report or gpio.
void set_start_values()
{
	kelvaroconfig.debug_level = 0;
	kelvaroconfig.test_mode = 0;
	kelvaroconfig.daemonize = 1;
	kelvaroconfig.gpio = -1;
	memset(kelvaroconfig.address, 0, sizeof kelvaroconfig.address);
	kelvaroconfig.port = -1;
	// The payload is kept in 64 bits so that -1 stays apart from every 32-bit cookie: 0xFFFFFFFF
	// is stored as 4294967295, which is not negative.
	kelvaroconfig.payload = -1;
	memset(kelvaroconfig.interface, 0, sizeof kelvaroconfig.interface);
	kelvaroconfig.interface_index = 0;
	kelvaroconfig.interface_address.s_addr = htonl(INADDR_ANY);
	// The allow entries themselves are not cleared: with a count of 0 the sender check is skipped.
	kelvaroconfig.allow_count = 0;
	memset(kelvaroconfig.allow_text, 0, sizeof kelvaroconfig.allow_text);
	kelvaroconfig.schedule_ms = -1;
	memset(kelvaroconfig.chip, 0, sizeof kelvaroconfig.chip);
	memset(kelvaroconfig.line, 0, sizeof kelvaroconfig.line);
	memset(kelvaroconfig.key_file, 0, sizeof kelvaroconfig.key_file);
	kelvaroconfig.group_count = 0;
	memset(kelvaroconfig.groups, 0, sizeof kelvaroconfig.groups);
	memset(kelvaroconfig.groups_text, 0, sizeof kelvaroconfig.groups_text);
	kelvaroconfig.report = -1;
	memset(kelvaroconfig.name, 0, sizeof kelvaroconfig.name);
	kelvaroconfig.require_sync = -1;
	kelvaroconfig.status = -1;
	kelvaroconfig.payload_from = payload_default;
	memset(configfile, 0, sizeof configfile);
}

// The setting is named as the user wrote it, with the rejected text quoted, so that one message
// serves options of different kinds.
void reject_value(const char *setting, const char *text, const char *reason, const char *expected)
{
	log_error("Invalid %s: \"%s\" is %s, expected %s\n", setting, text, reason, expected);
	exitif(1, "Invalid %s: \"%s\" is %s, expected %s", setting, text, reason, expected);
}

// Options take effect in the order given, so a repeated one overwrites its earlier value. What is
// set here is no longer negative or empty, which keeps apply_defaults from replacing it.
int parse_command_line(int argc, char **argv)
{
	int opt;
	int64_t number;
	uint32_t cookie;
	const char *why;

	// A colon marks an option that takes an argument. The string does not begin with one, so a
	// missing argument also comes back as '?' and ends in the default case.
	while ((opt = getopt(argc, argv, "hd:f:tm:np:c:")) != -1) {
		switch (opt) {
		case 'h':
			show_usage(argv[0]);
			exit(0);
		case 'd':
			// A null result means the text converted; number is used only then. The range passed
			// in is that of int32_t, so the cast below loses nothing.
			why = parse_decimal(optarg, INT32_MIN, INT32_MAX, &number);
			if (why)
				reject_value("debug level given with -d", optarg, why,
					     "a whole number");
			kelvaroconfig.debug_level = static_cast<int32_t>(number);
			log_debug(1, "Debug level set to %d\n", kelvaroconfig.debug_level);
			break;
		case 'f':
			// The test is >= because the terminator needs a byte too: 4095 characters still fit. A
			// cut path could name a different file, so a longer one is fatal.
			if (strlen(optarg) >= sizeof configfile) {
				log_error("Configuration file path is too long.\n");
				exitif(1, "Configuration file path is too long.");
			}
			strncpy0(configfile, optarg, sizeof configfile);
			log_debug(1, "Configuration file set to %s\n", configfile);
			break;
		case 't':
			kelvaroconfig.test_mode = 1;
			log_notice("Running in test mode - will not touch GPIO signals.\n");
			break;
		case 'm':
			// At most 39 characters fit beside the terminator. Only the length is checked here,
			// not whether the text is a multicast address.
			if (strlen(optarg) >= sizeof kelvaroconfig.address) {
				log_error("Multicast address is too long.\n");
				exitif(1, "Multicast address is too long.");
			}
			strncpy0(kelvaroconfig.address, optarg, sizeof kelvaroconfig.address);
			log_debug(1, "Listening on multicast address: %s\n", kelvaroconfig.address);
			break;
		case 'n':
			kelvaroconfig.daemonize = 0;
			log_notice("Running daemon in foreground.\n");
			break;
		case 'p':
			why = parse_decimal(optarg, 1, 65535, &number);
			if (why)
				reject_value("port given with -p", optarg, why, port_range);
			kelvaroconfig.port = static_cast<int32_t>(number);
			log_debug(1, "Listening on multicast port: %d\n", kelvaroconfig.port);
			break;
		case 'c':
			why = parse_cookie(optarg, &cookie);
			if (why)
				reject_value("payload cookie given with -c", optarg, why,
					     cookie_range);
			// Widened from uint32_t, so a cookie with its top bit set stays positive and is not
			// taken for unset.
			kelvaroconfig.payload = cookie;
			// refuse_magic_cookies reads this to blame -c rather than the configuration file.
			kelvaroconfig.payload_from = payload_option;
			log_debug(1, "Payload cookie set to: 0x%X\n", cookie);
			break;
		default:
			// getopt has already said what was wrong on standard error.
			log_error("Error: unknown option: -%c\n\n", optopt);
			exitif(1, "Error: unknown option: -%c\n", optopt);
		}
	}
	return optind;
}

// Runs after the command line and the file. The order inside matters too: the payload is settled
// before the groups are compared with it, and report and status before the name is considered.
void apply_defaults()
{
	if (kelvaroconfig.address[0] == '\0')
		strncpy0(kelvaroconfig.address, default_address, sizeof kelvaroconfig.address);
	if (kelvaroconfig.port < 0)
		kelvaroconfig.port = default_port;
	if (kelvaroconfig.payload < 0)
		kelvaroconfig.payload = default_payload;
	// A group equal to the payload adds nothing: kept once, as the payload.
	const auto payload = static_cast<uint32_t>(kelvaroconfig.payload);
	// Compacts the list in place. kept never passes i, so no entry is overwritten before it is
	// read. With payload 0xA, the groups 0xB, 0xA, 0xC become 0xB, 0xC and the count 2.
	int32_t kept = 0;
	for (int32_t i = 0; i < kelvaroconfig.group_count; i++)
		if (kelvaroconfig.groups[i] != payload)
			kelvaroconfig.groups[kept++] = kelvaroconfig.groups[i];
	kelvaroconfig.group_count = kept;
	// Settled to 0 before the test for the name below, where a leftover -1 would count as true.
	if (kelvaroconfig.report < 0)
		kelvaroconfig.report = 0;
	if (kelvaroconfig.require_sync < 0)
		kelvaroconfig.require_sync = 0;
	if (kelvaroconfig.status < 0)
		kelvaroconfig.status = 0;
	// The host name, cut to what a report or a status answer holds; a name
	// that is not printable ASCII is cut at its first other byte.
	if ((kelvaroconfig.report || kelvaroconfig.status) && kelvaroconfig.name[0] == '\0') {
		// Zero-filled, and one byte is held back from gethostname, so the text is terminated even
		// when a long name is cut without a terminator.
		char host[256] = "";
		gethostname(host, sizeof host - 1);
		size_t n = 0;
		// The terminator is below 0x20, so it ends the loop as well. The cast keeps bytes above
		// 0x7E from turning negative where char is signed. At most 32 characters are kept.
		while (n < board_name_size - 1 && static_cast<uint8_t>(host[n]) >= 0x20 &&
		       static_cast<uint8_t>(host[n]) <= 0x7E)
			n++;
		host[n] = '\0';
		strncpy0(kelvaroconfig.name, host, sizeof kelvaroconfig.name);
	}
	// A line named through the character device has no sysfs number.
	if (kelvaroconfig.gpio < 0 && kelvaroconfig.chip[0] == '\0' &&
	    kelvaroconfig.line[0] == '\0')
		kelvaroconfig.gpio = default_gpio;
}

void format_summary(char *text, size_t size)
{
	// The mask brings the 64-bit payload down to the 32 bits that %X prints. Call this after
	// apply_defaults, as an unset payload would show as 0xFFFFFFFF.
	snprintf(text, size,
		 "Listening on multicast address %s port %d for trigger event packets with "
		 "payload 0x%X activating GPIO %s",
		 kelvaroconfig.address, kelvaroconfig.port,
		 static_cast<unsigned>(kelvaroconfig.payload & 0xFFFFFFFF), line_text());
}

// The defaults shown come from the constants in settings.h, so a changed default needs no edit
// here.
void write_usage(FILE *out, const char *name)
{
	fprintf(out, "%s - brenvik kelvaro\n", name);
	fputs("\n", out);
	fprintf(out,
		"Usage: %s [-h] [-f <config file>] [-d <amt>] [-t] [-m <multicast address>] [-n] "
		"[-p <multicast port>] [-c <payload cookie>]\n",
		name);
	// Thirteen spaces, then the option padded to 24 columns. The longest option text has 22
	// characters, so the descriptions stay aligned.
	const char *indent = "             ";
	fprintf(out, "%s%-24s%s\n", indent, "-h", "print usage information");
	fprintf(out, "%s%-24s%s\n", indent, "-f <config file>",
		"read configuration parameters from file");
	fprintf(out, "%s%-24s%s\n", indent, "-d <amt>", "enable debug output");
	fprintf(out, "%s%-24s%s\n", indent, "-t", "dry run test mode.  Do not touch GPIO signals.");
	fprintf(out,
		"%s%-24sIP address to listen for incoming UDP trigger packets (224.0.0.0 .. "
		"239.255.255.255).  Default: %s\n",
		indent, "-m <multicast address>", default_address);
	fprintf(out, "%s%-24s%s\n", indent, "-n", "no daemonize - run in foreground");
	fprintf(out, "%s%-24sIP port to listen for incoming UDP trigger packets.  Default: %d\n",
		indent, "-p <multicast port>", default_port);
	fprintf(out,
		"%s%-24sFirst 4 bytes of data expected in packet (network order).  Default: "
		"0x%X\n",
		indent, "-c <payload cookie>", static_cast<unsigned>(default_payload));
	fputs("    Examples:\n", out);
	fputs("              1. Use default values\n", out);
	fprintf(out, "                 %s\n", name);
	fputs("              2. Use multicast address 224.1.1.2 and port 4342 with the payload "
	      "starting with 0xFEEDFACE\n",
	      out);
	fprintf(out, "                 %s -m 224.1.1.2 -p 4342 -c 0xFEEDFACE\n", name);
}

void show_usage(const char *name)
{
	// Standard error is used even for -h, which still exits with 0.
	write_usage(stderr, name);
}
