// The usage text, byte for byte.
#include "settings.h"

#include <gtest/gtest.h>

namespace {

// Adjacent literals join with nothing between them, so a line break in the output exists only
// where a \n is written. Any change to the wording or spacing of write_usage must be repeated
// here.
const char expected_usage[] =
	"kelvaro - brenvik kelvaro\n"
	"\n"
	"Usage: kelvaro [-h] [-f <config file>] [-d <amt>] [-t] [-m <multicast address>] [-n] "
	"[-p <multicast port>] [-c <payload cookie>]\n"
	"             -h                      print usage information\n"
	"             -f <config file>        read configuration parameters from file\n"
	"             -d <amt>                enable debug output\n"
	"             -t                      dry run test mode.  Do not touch GPIO signals.\n"
	"             -m <multicast address>  IP address to listen for incoming UDP trigger "
	"packets (224.0.0.0 .. 239.255.255.255).  Default: 224.1.1.1\n"
	"             -n                      no daemonize - run in foreground\n"
	"             -p <multicast port>     IP port to listen for incoming UDP trigger packets.  "
	"Default: 600\n"
	"             -c <payload cookie>     First 4 bytes of data expected in packet (network "
	"order).  Default: 0x44DB7852\n"
	"    Examples:\n"
	"              1. Use default values\n"
	"                 kelvaro\n"
	"              2. Use multicast address 224.1.1.2 and port 4342 with the payload starting "
	"with 0xFEEDFACE\n"
	"                 kelvaro -m 224.1.1.2 -p 4342 -c 0xFEEDFACE\n";

TEST(Usage, ExactText)
{
	char buf[4096] = {};
	// The stream gets one byte less than the zeroed buffer, so the text stays terminated even if
	// it fills the stream.
	FILE *out = fmemopen(buf, sizeof buf - 1, "w");
	ASSERT_NE(out, nullptr);
	write_usage(out, "kelvaro");
	// Closing flushes the stream; before that, buf may not hold the text yet.
	fclose(out);
	EXPECT_STREQ(buf, expected_usage);
}

TEST(Usage, DescriptionsStartAfter37Characters)
{
	char buf[4096] = {};
	FILE *out = fmemopen(buf, sizeof buf - 1, "w");
	ASSERT_NE(out, nullptr);
	write_usage(out, "/usr/sbin/kelvaro");
	fclose(out);
	int option_lines = 0;
	for (char *line = strtok(buf, "\n"); line; line = strtok(nullptr, "\n")) {
		// Thirteen spaces and a dash mark an option; the numbered examples have a fourteenth space
		// instead.
		if (strncmp(line, "             -", 14) != 0)
			continue;
		option_lines++;
		ASSERT_GT(strlen(line), 37u) << line;
		// The longest option, -m, ends after 13 + 22 = 35 characters, and two spaces bring its
		// description to index 37.
		EXPECT_NE(line[37], ' ') << line;
		EXPECT_EQ(line[36], ' ') << line;
	}
	// Without this count, the loop would pass even if no line matched the prefix.
	EXPECT_EQ(option_lines, 8);
}

} // namespace
