// Authenticated triggers: the key file's rules, the decision on a signed
// datagram and the table of accepted tags.
#include "auth.h"
#include "convert.h"
#include "settings.h"
#include "verdict.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string hex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";

constexpr uid_t same_owner = static_cast<uid_t>(-1);

std::string temp_key(const std::string &text, mode_t mode, uid_t owner = same_owner)
{
	char path[] = "/tmp/kelvaro-key-XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
	fchmod(fd, mode);
	if (owner != same_owner) {
		EXPECT_EQ(fchown(fd, owner, same_owner), 0) << "chown to " << owner;
	}
	close(fd);
	return path;
}

TEST(KeyFile, Rules)
{
	struct {
		std::string text;
		mode_t mode;
		const char *why; // nullptr: taken
	} cases[] = {
		{hex64, 0600, nullptr},
		{hex64 + "\n", 0400, nullptr},
		{hex64 + " \t\r\n\n", 0600, nullptr},
		{hex64, 0700, nullptr}, // execute is neither read nor write
		{hex64, 0640, "readable or writable by group or others (chmod 600 it)"},
		{hex64, 0604, "readable or writable by group or others (chmod 600 it)"},
		{hex64, 0620, "readable or writable by group or others (chmod 600 it)"},
		{"", 0600, "fewer than 64 hex digits"},
		{hex64.substr(0, 63), 0600, "fewer than 64 hex digits"},
		{hex64.substr(0, 63) + "\n", 0600, "fewer than 64 hex digits"},
		{hex64 + "0", 0600, "more than 64 hex digits"},
		{"g" + hex64.substr(1), 0600, "a character that is not a hex digit"},
		{"0x" + hex64.substr(2), 0600, "a character that is not a hex digit"},
		{hex64 + "\nx", 0600, "something other than white space after the key"},
		{hex64 + " 0", 0600, "something other than white space after the key"},
		{hex64 + std::string(1, '\0'), 0600,
		 "something other than white space after the key"},
	};
	for (const auto &c : cases) {
		std::string path = temp_key(c.text, c.mode);
		uint8_t key[key_size] = {};
		const char *why = read_key_file(path.c_str(), key);
		unlink(path.c_str());
		EXPECT_STREQ(why, c.why) << "\"" << c.text << "\" mode " << std::oct << c.mode;
		if (!c.why) {
			for (size_t i = 0; i < key_size; i++)
				EXPECT_EQ(key[i], i) << i;
		}
	}
	uint8_t key[key_size];
	EXPECT_STREQ(read_key_file("/nonexistent/key", key), "No such file or directory");
	EXPECT_STREQ(read_key_file("/tmp", key), "not a regular file");
}

// Whoever owns the file can replace the key, whatever its mode: only root
// and the program's own user may.
TEST(KeyFile, Owner)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "giving a file to another user needs root";
	const char *other = "owned by another user (chown it to root or to this program's user)";
	struct {
		uid_t owner;
		uid_t reader; // the effective user that reads it
		mode_t mode;
		const char *why; // nullptr: taken
	} cases[] = {
		{0, 0, 0600, nullptr},
		{1234, 0, 0600, other},
		{65534, 0, 0400, other},
		{1234, 1234, 0600, nullptr},
	};
	for (const auto &c : cases) {
		std::string path = temp_key(hex64, c.mode, c.owner);
		uint8_t key[key_size] = {};
		ASSERT_EQ(seteuid(c.reader), 0);
		const char *why = read_key_file(path.c_str(), key);
		ASSERT_EQ(seteuid(0), 0);
		unlink(path.c_str());
		EXPECT_STREQ(why, c.why) << "owner " << c.owner << ", read as " << c.reader;
	}
}

constexpr int64_t ms = 1000000;
const int64_t now = 1766000000LL * 1000000000LL; // a December 2025 afternoon

uint8_t test_key[key_size] = {0x5A, 0x01, 0x02};

// Signed as any sender would, with nettle directly.
std::vector<uint8_t> signed_at(int64_t time, size_t size = tag_end, const uint8_t *key = test_key,
			       uint32_t cookie = 0x44DB7852)
{
	std::vector<uint8_t> d(40, 0);
	for (int i = 0; i < 4; i++)
		d[static_cast<size_t>(i)] = static_cast<uint8_t>(cookie >> (24 - 8 * i));
	store_fire_time(d.data() + 4, static_cast<uint64_t>(time));
	hmac_sha256_ctx ctx;
	hmac_sha256_set_key(&ctx, key_size, key);
	hmac_sha256_update(&ctx, fire_time_end, d.data());
	hmac_sha256_digest(&ctx, tag_size, d.data() + fire_time_end);
	d.resize(size);
	return d;
}

std::unique_ptr<trigger_auth> fresh_auth()
{
	auto auth = std::make_unique<trigger_auth>();
	hmac_sha256_set_key(&auth->keyed, key_size, test_key);
	auth->accepted.count = 0;
	return auth;
}

trigger_verdict decide(const std::vector<uint8_t> &d, trigger_auth *auth, size_t pending = 0,
		       int64_t at = now, int64_t *when = nullptr)
{
	int64_t fire_time = 0;
	trigger_verdict v = handle_datagram(d.data(), d.size(), in_addr{htonl(0x0A000001)}, at,
					    pending, &fire_time, auth);
	if (when)
		*when = fire_time;
	return v;
}

TEST(Signed, Decision)
{
	set_start_values();
	apply_defaults();
	uint8_t other_key[key_size] = {0x5A, 0x01, 0x03};
	auto flipped = [](std::vector<uint8_t> d, size_t byte) {
		d[byte] ^= 0x01;
		return d;
	};
	struct {
		int32_t schedule_ms;
		std::vector<uint8_t> bytes;
		size_t pending;
		trigger_verdict verdict;
	} cases[] = {
		{-1, signed_at(now), 0, verdict_fire},
		{-1, signed_at(now, 40), 0, verdict_fire}, // what follows the tag is ignored
		{-1, signed_at(now, 4), 0, verdict_ignore},
		{-1, signed_at(now, 12), 0, verdict_ignore},
		{-1, signed_at(now, 27), 0, verdict_ignore},
		{-1, flipped(signed_at(now), 27), 0, verdict_ignore},        // the tag
		{-1, flipped(signed_at(now), 11), 0, verdict_ignore},        // the time
		{-1, flipped(signed_at(now), 3), 0, verdict_ignore},         // the cookie
		{-1, signed_at(now, tag_end, other_key), 0, verdict_ignore}, // another key
		{-1, signed_at(0), 0, verdict_ignore},
		{-1, signed_at(now - 2000 * ms), 0, verdict_fire},
		{-1, signed_at(now - 2000 * ms - 1), 0, verdict_stale},
		{-1, signed_at(now + 1), 0, verdict_schedule},
		{-1, signed_at(now + 2000 * ms), 0, verdict_schedule},
		{-1, signed_at(now + 2000 * ms + 1), 0, verdict_too_far},
		{5000, signed_at(now + 5000 * ms), 0, verdict_schedule},
		{5000, signed_at(now + 5000 * ms + 1), 0, verdict_too_far},
		{5000, signed_at(now - 2000 * ms - 1), 0, verdict_stale},
		{-1, signed_at(now + 5 * ms), max_pending, verdict_queue_full},
		{-1, signed_at(now - 5 * ms), max_pending, verdict_fire},
		{-1, signed_at(INT64_MAX), 0, verdict_too_far},
	};
	for (const auto &c : cases) {
		kelvaroconfig.schedule_ms = c.schedule_ms;
		auto auth = fresh_auth();
		EXPECT_EQ(decide(c.bytes, auth.get(), c.pending), c.verdict)
			<< "schedule " << c.schedule_ms << ", " << c.bytes.size() << " bytes, time "
			<< packet_fire_time(c.bytes.data() + 4);
	}

	// The allow list comes first: a right tag from another sender is ignored.
	kelvaroconfig.schedule_ms = -1;
	kelvaroconfig.allow_count = 1;
	kelvaroconfig.allow[0] = allow_entry{0x0A000002, 0xFFFFFFFF};
	auto auth = fresh_auth();
	EXPECT_EQ(decide(signed_at(now), auth.get()), verdict_ignore);
	EXPECT_EQ(auth->accepted.count, 0U);
	kelvaroconfig.allow_count = 0;
}

TEST(Signed, ReplayIsRefusedWhileFresh)
{
	set_start_values();
	apply_defaults();
	auto auth = fresh_auth();
	const auto at_once = signed_at(now);
	const auto ahead = signed_at(now + 1500 * ms);
	int64_t when = 0;
	EXPECT_EQ(decide(at_once, auth.get()), verdict_fire);
	EXPECT_EQ(decide(at_once, auth.get(), 0, now + 1999 * ms), verdict_replayed);
	EXPECT_EQ(decide(at_once, auth.get(), 0, now + 2001 * ms), verdict_stale);

	// Refused for a full queue: not remembered, so it is taken when there is room.
	EXPECT_EQ(decide(ahead, auth.get(), max_pending), verdict_queue_full);
	EXPECT_EQ(decide(ahead, auth.get(), 0, now, &when), verdict_schedule);
	EXPECT_EQ(when, now + 1500 * ms);
	EXPECT_EQ(decide(ahead, auth.get(), 0, now + 3000 * ms), verdict_replayed);
	EXPECT_EQ(decide(ahead, auth.get(), 0, now + 3501 * ms), verdict_stale);
}

TEST(Signed, FullTableRefusesAndExpiredEntriesLeave)
{
	set_start_values();
	apply_defaults();
	auto auth = fresh_auth();
	tag_table &table = auth->accepted;
	uint8_t tag[tag_size] = {};
	for (size_t i = 0; i < max_tags; i++) {
		memcpy(tag, &i, sizeof i);
		// Half of them leave at now + 1 ms, half stay to now + 2 s.
		ASSERT_TRUE(tag_record(&table, tag, now + (i % 2 ? 1 : 2000) * ms));
	}
	EXPECT_FALSE(tag_record(&table, tag, now));
	EXPECT_EQ(decide(signed_at(now), auth.get()), verdict_tags_full);

	// Every remaining tag is still found after the expired ones went.
	memcpy(tag, &max_tags, sizeof max_tags);
	EXPECT_FALSE(tag_seen(&table, tag, now + 2 * ms));
	EXPECT_EQ(table.count, max_tags / 2 + 1);
	for (size_t i = 0; i < max_tags; i += 2) {
		memcpy(tag, &i, sizeof i);
		EXPECT_TRUE(tag_seen(&table, tag, now + 2 * ms)) << i;
	}
	EXPECT_EQ(decide(signed_at(now + 2 * ms), auth.get(), 0, now + 2 * ms), verdict_fire);
}

// The listener's decision with both clocks and the start of the run.
trigger_verdict decide_in_run(const std::vector<uint8_t> &d, trigger_auth *auth, int64_t at,
			      int64_t mono, int64_t run_start = INT64_MIN)
{
	const decision_input in{at, nullptr, 0, auth, run_start, mono, nullptr};
	decision_output out{};
	return decide_datagram(d.data(), d.size(), in_addr{htonl(0x0A000001)}, in, &out);
}

TEST(Signed, TagsLeaveOnlyOnceBothClocksHavePassed)
{
	const int64_t mono = 7000 * ms;
	const int64_t expiry = now + 2000 * ms;
	const int64_t mono_expiry = mono + 2000 * ms;
	struct {
		const char *what;
		int64_t at, mono_at;
		bool seen;
	} cases[] = {
		{"within both", now + 1000 * ms, mono + 1000 * ms, true},
		{"the clock stepped forward", now + 3000 * ms, mono + 100 * ms, true},
		{"the clock stepped back", now + 1000 * ms, mono + 3000 * ms, true},
		{"past both", expiry + 1, mono_expiry + 1, false},
		{"long past both", now + 60000 * ms, mono + 60000 * ms, false},
	};
	uint8_t gone[tag_size] = {1};
	uint8_t other[tag_size] = {2};
	for (const auto &c : cases) {
		tag_table table{};
		ASSERT_TRUE(tag_record(&table, gone, expiry, mono_expiry));
		// One that stays in every case: a drop must not take it along.
		ASSERT_TRUE(tag_record(&table, other, INT64_MAX, INT64_MAX));
		EXPECT_EQ(tag_seen(&table, gone, c.at, c.mono_at), c.seen) << c.what;
		EXPECT_EQ(table.count, c.seen ? 2U : 1U) << c.what;
		EXPECT_TRUE(tag_seen(&table, other, c.at, c.mono_at)) << c.what;
		EXPECT_EQ(tag_seen(&table, gone, c.at, c.mono_at), c.seen) << c.what << ", again";
	}
}

TEST(Signed, ClockStepBackDoesNotReviveACapture)
{
	set_start_values();
	apply_defaults();
	auto auth = fresh_auth();
	const int64_t mono = 7000 * ms;
	const auto capture = signed_at(now);
	EXPECT_EQ(decide_in_run(capture, auth.get(), now, mono), verdict_fire);
	// The clock steps 3 s forward: a trigger of the new time is taken, and its
	// look-up finds the capture past its realtime expiry, though not past its span.
	EXPECT_EQ(decide_in_run(signed_at(now + 3000 * ms), auth.get(), now + 3000 * ms,
				mono + 100 * ms),
		  verdict_fire);
	EXPECT_EQ(auth->accepted.count, 2U);
	// Back to half a second after the capture: fresh by that clock, still a replay.
	EXPECT_EQ(decide_in_run(capture, auth.get(), now + 500 * ms, mono + 200 * ms),
		  verdict_replayed);
	EXPECT_EQ(decide_in_run(capture, auth.get(), now + 1999 * ms, mono + 1900 * ms),
		  verdict_replayed);
	// Once its span has passed on both clocks, the clock calls it stale anyway.
	EXPECT_EQ(decide_in_run(capture, auth.get(), now + 2001 * ms, mono + 2101 * ms),
		  verdict_stale);
}

TEST(Signed, NothingFromBeforeTheRunIsTaken)
{
	set_start_values();
	apply_defaults();
	const int64_t run_start = now;
	const int64_t at = run_start + 500 * ms; // the arrival
	struct {
		int64_t fire_time;
		trigger_verdict verdict;
	} cases[] = {
		{run_start - 1, verdict_before_run},
		{run_start - 1500 * ms, verdict_before_run}, // 2 s in the past: still fresh
		{run_start - 1500 * ms - 1, verdict_stale},  // staleness is said first
		{run_start, verdict_fire},
		{at, verdict_fire},
		{at + 1, verdict_schedule},
	};
	for (const auto &c : cases) {
		auto auth = fresh_auth();
		EXPECT_EQ(
			decide_in_run(signed_at(c.fire_time), auth.get(), at, 7000 * ms, run_start),
			c.verdict)
			<< (c.fire_time - run_start) / 1000 << " us after the start";
		// A refused trigger leaves no tag behind.
		EXPECT_EQ(auth->accepted.count,
			  c.verdict == verdict_fire || c.verdict == verdict_schedule ? 1U : 0U);
	}
}

} // namespace
