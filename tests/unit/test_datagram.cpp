// The dump pieces of a received datagram, and the cookie decision.
#include "kelvaro.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> row_pieces(const std::vector<uint8_t> &data, size_t row)
{
	char pieces[17][8];
	dump_row(data.data(), data.size(), row, pieces);
	return {std::begin(pieces), std::end(pieces)};
}

TEST(Dump, FiveByteRow)
{
	const std::vector<std::string> expected = {
		"0x41 ", "0x42 ", "0x01 ", "0x43 ", "0x44 ", "     ", "     ", "     ", "A",
		"B",     ".",     "C",     "D",     " ",     " ",     " ",     "\n"};
	EXPECT_EQ(row_pieces({0x41, 0x42, 0x01, 0x43, 0x44}, 0), expected);
}

TEST(Dump, NineBytesSecondRowHasOneByte)
{
	std::vector<uint8_t> data = {'0', '1', '2', '3', '4', '5', '6', '7', 0xFF};
	const std::vector<std::string> first = {
		"0x30 ", "0x31 ", "0x32 ", "0x33 ", "0x34 ", "0x35 ", "0x36 ", "0x37 ", "0",
		"1",     "2",     "3",     "4",     "5",     "6",     "7",     "\n"};
	const std::vector<std::string> second = {
		"0xFF ", "     ", "     ", "     ", "     ", "     ", "     ", "     ", ".",
		" ",     " ",     " ",     " ",     " ",     " ",     " ",     "\n"};
	EXPECT_EQ(row_pieces(data, 0), first);
	EXPECT_EQ(row_pieces(data, 1), second);
}

TEST(Dump, PrintableRangeBoundaries)
{
	// 0x1F and 0x7F are not printable; 0x80 and above must not be taken as
	// negative chars and slip through.
	auto p = row_pieces({0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xA9, '%', 0x00}, 0);
	EXPECT_EQ(p[8], ".");
	EXPECT_EQ(p[9], " ");
	EXPECT_EQ(p[10], "~");
	EXPECT_EQ(p[11], ".");
	EXPECT_EQ(p[12], ".");
	EXPECT_EQ(p[13], ".");
	EXPECT_EQ(p[14], "%");
	EXPECT_EQ(p[15], ".");
	EXPECT_EQ(p[4], "0x80 ");
}

struct decision_case {
	std::vector<uint8_t> bytes;
	bool fires;
};

TEST(Datagram, CookieDecision)
{
	kelvaroconfig.debug_level = 0;
	kelvaroconfig.payload = 0x44DB7852;
	const decision_case cases[] = {
		{{0x44, 0xDB, 0x78, 0x52}, true},
		{{0x44, 0xDB, 0x78, 0x52, 1, 2, 3}, true},
		{{0x44, 0x95, 0xAA, 0x05}, false},
		{{0x44, 0xDB, 0x78}, false},
		{{}, false},
		{{0x52, 0x78, 0xDB, 0x44}, false}, // byte order matters
	};
	in_addr sender{};
	for (const auto &c : cases)
		EXPECT_EQ(handle_datagram(c.bytes.data(), c.bytes.size(), sender), c.fires);

	std::vector<uint8_t> big(100, 0xEE);
	big[0] = 0x44, big[1] = 0xDB, big[2] = 0x78, big[3] = 0x52;
	EXPECT_TRUE(handle_datagram(big.data(), big.size(), sender));

	kelvaroconfig.payload = 0xFEEDFACE;
	const uint8_t feed[] = {0xFE, 0xED, 0xFA, 0xCE};
	EXPECT_TRUE(handle_datagram(feed, sizeof feed, sender));
}

} // namespace
