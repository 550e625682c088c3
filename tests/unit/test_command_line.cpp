// Command-line parsing and the precedence of command line over defaults.
#include "config.h"
#include "settings.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs one command line from a clean start: a program name goes in front and a null pointer
// behind, as in a real argv, and the configuration and getopt's scan are reset so that no earlier
// test shows through. The result is the index of the first word that is no option: 1 for no words
// at all, 2 for "-n extra".
int parse(std::vector<const char *> words)
{
	words.insert(words.begin(), "kelvaro");
	words.push_back(nullptr);
	set_start_values();
	optind = 0; // full re-initialisation of glibc's getopt
	// The closing null pointer is not counted in argc. The vector is this function's own copy, so
	// getopt may reorder its pointers freely.
	return parse_command_line(static_cast<int>(words.size() - 1),
				  const_cast<char **>(words.data()));
}

TEST(CommandLine, DefaultsFillEverything)
{
	EXPECT_EQ(parse({}), 1);
	apply_defaults();
	EXPECT_STREQ(kelvaroconfig.address, "224.1.1.1");
	EXPECT_EQ(kelvaroconfig.port, 600);
	EXPECT_EQ(kelvaroconfig.payload, 0x44DB7852);
	EXPECT_EQ(kelvaroconfig.gpio, 64);
	EXPECT_EQ(kelvaroconfig.daemonize, 1);
	EXPECT_EQ(kelvaroconfig.test_mode, 0);
	EXPECT_EQ(kelvaroconfig.debug_level, 0);
}

TEST(CommandLine, OptionsWinOverDefaults)
{
	parse({"-m", "224.1.1.2", "-p", "4342", "-c", "0xFEEDFACE", "-n", "-t", "-d", "3"});
	apply_defaults();
	EXPECT_STREQ(kelvaroconfig.address, "224.1.1.2");
	EXPECT_EQ(kelvaroconfig.port, 4342);
	EXPECT_EQ(kelvaroconfig.payload, 0xFEEDFACE);
	EXPECT_EQ(kelvaroconfig.gpio, 64);
	EXPECT_EQ(kelvaroconfig.daemonize, 0);
	EXPECT_EQ(kelvaroconfig.test_mode, 1);
	EXPECT_EQ(kelvaroconfig.debug_level, 3);
}

TEST(CommandLine, EmptyAddressStaysUnset)
{
	parse({"-m", ""});
	// An empty first character marks the address as unset, which is why apply_defaults() fills it
	// below.
	EXPECT_EQ(kelvaroconfig.address[0], '\0');
	apply_defaults();
	EXPECT_STREQ(kelvaroconfig.address, "224.1.1.1");
}

TEST(CommandLine, AddressOf39CharactersIsKept)
{
	const char *address = "224.001.001.001.000000000000000000000000"; // 40 characters
	// The cut leaves "224.001.001.001." and 23 zeros. Parsing stores the text as given, although
	// it is no valid address.
	std::string thirty_nine(address, 39);
	parse({"-m", thirty_nine.c_str()});
	EXPECT_EQ(thirty_nine, kelvaroconfig.address);
}

TEST(CommandLine, LongConfigPathIsKeptWhole)
{
	// 5 + 200 + 12 = 217 characters.
	std::string path = "/tmp/" + std::string(200, 'c') + "/kelvaro.ini";
	parse({"-f", path.c_str()});
	EXPECT_EQ(path, configfile);
}

TEST(CommandLine, LeftoverWordIsReported)
{
	EXPECT_EQ(parse({"-n", "extra"}), 2);
}

TEST(CommandLine, LastCookieWins)
{
	// A repeated option overwrites the earlier one, unlike a repeated entry in the file.
	// 4277009102 is 0xFEEDFACE in decimal.
	parse({"-c", "1", "-c", "4277009102"});
	EXPECT_EQ(kelvaroconfig.payload, 0xFEEDFACE);
}

} // namespace

namespace {

TEST(Precedence, CommandLineThenFileThenDefaults)
{
	parse({"-p", "700"});
	// what the file gives fills only what the command line left unset
	EXPECT_EQ(file_parse_handler(&kelvaroconfig, "kelvaro", "port", "4342"), 1);
	EXPECT_EQ(file_parse_handler(&kelvaroconfig, "kelvaro", "address", "224.1.1.2"), 1);
	// A result of 1 means that the entry is known, not that it was used: this second address and
	// the empty one are both accepted and dropped.
	EXPECT_EQ(file_parse_handler(&kelvaroconfig, "kelvaro", "address", "224.1.1.3"), 1);
	EXPECT_EQ(file_parse_handler(&kelvaroconfig, "kelvaro", "address", ""), 1);
	apply_defaults();
	EXPECT_EQ(kelvaroconfig.port, 700);
	EXPECT_STREQ(kelvaroconfig.address, "224.1.1.2"); // the first entry wins
	EXPECT_EQ(kelvaroconfig.payload, 0x44DB7852);
	EXPECT_EQ(kelvaroconfig.gpio, 64);
}

TEST(Precedence, UnknownEntriesAreRejected)
{
	parse({});
	// Section names are matched with their case. A refused entry returns 0 and stores nothing, so
	// port keeps -1, its mark for unset.
	EXPECT_EQ(file_parse_handler(&kelvaroconfig, "Kelvaro", "port", "4342"), 0);
	EXPECT_EQ(file_parse_handler(&kelvaroconfig, "", "address", "224.1.1.2"), 0);
	EXPECT_EQ(file_parse_handler(&kelvaroconfig, "kelvaro", "debug", "2"), 0);
	EXPECT_EQ(kelvaroconfig.port, -1);
	EXPECT_EQ(kelvaroconfig.address[0], '\0');
	EXPECT_EQ(kelvaroconfig.debug_level, 0);
}

TEST(Precedence, EmptyAddressInTheFileStaysUnset)
{
	parse({});
	// An empty entry does not count as the first one, so the next address still gets in.
	file_parse_handler(&kelvaroconfig, "kelvaro", "address", "");
	file_parse_handler(&kelvaroconfig, "kelvaro", "address", "224.1.1.9");
	EXPECT_STREQ(kelvaroconfig.address, "224.1.1.9");
}

} // namespace
