// kelvaro-send -S: asks the boards for their status and measures each one's
// clock against the sender's, as NTP does, from the four times of a query
// and its answer; prints one line (or JSON object) per board and a summary.
#include "send.h"
#include "status_answer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "auth.h"
#include "convert.h"
#include "settings.h"

namespace {

// One query that was sent whole. An answer is matched on id and t1 together, and t1 is the
// sender's time in ns at which the offset and delay sums start.
struct query_sent {
	uint64_t id;
	uint64_t t1;
};

// What is kept for one source address. offset_ns and delay_ns belong to the same answer as best,
// so the three change together; a positive offset means the board's clock is ahead of the
// sender's.
struct status_board {
	in_addr_t address;
	status_answer best; // the answer with the least delay
	int64_t offset_ns;
	int64_t delay_ns;
	uint32_t answers;
};

// queries grows by doubling as queries go out, while boards gets its full room once, before the
// first query. ignored counts datagrams read that answered no query of this run or found no room
// for their board.
struct status_run {
	query_sent *queries;
	size_t sent;
	size_t room;
	status_board *boards;
	size_t count;
	size_t board_room;
	int64_t ignored;
};

// Starts as zeros because it is static: queries is null and room 0, so the first grow is a plain
// allocation. run_status does not reset it, so it serves one run per process.
status_run run;

// Does not return null: when memory runs out the process ends with status_failed. The old block
// may have moved, so the caller must store the result over its own pointer. count must not be 0,
// as realloc may then return null with nothing wrong.
void *grow(void *data, size_t count, size_t size)
{
	void *more = realloc(data, count * size);
	if (!more) {
		fprintf(stderr, "%s: cannot keep the queries: %s\n", progname, strerror(ENOMEM));
		exit(status_failed);
	}
	return more;
}

uint64_t random_id()
{
	uint64_t id = 0;
	uint8_t *bytes = reinterpret_cast<uint8_t *>(&id);
	size_t got = 0;
	while (got < sizeof id) {
		ssize_t n = getrandom(bytes + got, sizeof id - got, 0);
		// A signal before any byte was delivered is no failure; a short read is handled by going
		// round again for the bytes still lacking.
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			fprintf(stderr, "%s: cannot make a query id: %s\n", progname,
				strerror(errno));
			exit(status_failed);
		}
		got += static_cast<size_t>(n);
	}
	return id;
}

// Both values must match, so an answer that carries a known id with another t1 is refused; its t1
// would falsify the offset and the delay.
bool query_known(uint64_t id, uint64_t t1)
{
	for (size_t i = 0; i < run.sent; i++)
		if (run.queries[i].id == id && run.queries[i].t1 == t1)
			return true;
	return false;
}

// Finds the board of an address or adds it. Null means that the table is full; read_answer then
// counts the answer as ignored, while boards already in the table go on being updated.
status_board *status_board_at(in_addr_t address)
{
	for (size_t i = 0; i < run.count; i++)
		if (run.boards[i].address == address)
			return &run.boards[i];
	if (run.count == run.board_room)
		return nullptr;
	status_board *b = &run.boards[run.count++];
	memset(b, 0, sizeof *b);
	b->address = address;
	return b;
}

// Reads one datagram, if one is there, and takes it in when it answers one
// of this run's queries.
void read_answer(const send_options &o, int sock)
{
	uint8_t data[status_signed_size];
	sockaddr_in from;
	// Aligned as a cmsghdr because the CMSG macros walk the buffer through pointers of that type.
	alignas(cmsghdr) char control[128];
	iovec io{data, sizeof data};
	msghdr m{};
	m.msg_name = &from;
	m.msg_namelen = sizeof from;
	m.msg_iov = &io;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof control;
	// MSG_TRUNC: the whole datagram's length, so that a longer one is no answer.
	ssize_t n = recvmsg(sock, &m, MSG_DONTWAIT | MSG_TRUNC);
	// Taken before any parsing, so that the work below does not lengthen the measured delay. It
	// stands when no kernel stamp came with the datagram.
	uint64_t t4 = realtime_ns();
	if (n < 0)
		return;
	for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
			timespec stamp;
			// Copied rather than read through a cast pointer, since CMSG_DATA need not be aligned
			// for a timespec.
			memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
			t4 = static_cast<uint64_t>(stamp.tv_sec) * 1000000000u +
			     static_cast<uint64_t>(stamp.tv_nsec);
		}
	status_answer a;
	status_board *b = nullptr;
	// The order matters: a is filled by parse_status_answer, so query_known may look at it only
	// after that succeeded, and a board is added only for an answer that passed each test.
	// Otherwise stray datagrams would use up the table.
	if (m.msg_namelen == sizeof from && from.sin_family == AF_INET &&
	    ntohs(from.sin_port) == o.port &&
	    parse_status_answer(data, static_cast<size_t>(n), o.key_file ? &keyed : nullptr,
				&scratch, &a) &&
	    query_known(a.id, a.t1))
		b = status_board_at(from.sin_addr.s_addr);
	if (!b) {
		run.ignored++;
		return;
	}
	// Differences taken unsigned and read signed: no overflow for any four
	// times. Their sum is halved whole where it fits in 64 bits (the board
	// has no 128-bit integers); times that far apart are halved apart.
	const auto there = static_cast<int64_t>(a.t2 - a.t1);
	const auto back = static_cast<int64_t>(a.t3 - t4);
	int64_t sum;
	// The mean of the two differences, in which equal travel times cancel out. With t1 = 100, t2 =
	// 160, t3 = 170 and t4 = 130, there is 60 and back is 40, so the offset is 50.
	const int64_t offset =
		__builtin_add_overflow(there, back, &sum) ? there / 2 + back / 2 : sum / 2;
	// The round trip less the time the board held the query. With the same four times it is (130 -
	// 100) - (170 - 160) = 20, so the offset of 50 is known to within 10.
	const auto delay = static_cast<int64_t>((t4 - a.t1) - (a.t3 - a.t2));
	// A smaller delay bounds the offset more tightly, so of delays 400, 250 and 300 the second
	// answer stays. The test of answers is needed because a new board's delay_ns is 0, which a
	// positive delay would not beat. On equal delays the earlier answer is kept.
	if (!b->answers || delay < b->delay_ns) {
		// The whole answer is replaced, so the counters and the uptime printed later are those of
		// the least delayed answer, not of the latest one.
		b->best = a;
		b->offset_ns = offset;
		b->delay_ns = delay;
	}
	// Counts accepted answers, not queries answered: a query stays known after its first answer,
	// so a repeated datagram counts again.
	b->answers++;
}

// Reads answers until CLOCK_REALTIME reaches `until`.
void read_until(const send_options &o, int sock, uint64_t until)
{
	for (;;) {
		// The time left is worked out anew on each pass, so neither an answer nor an interrupted
		// ppoll extends the window. When `until` has already passed nothing is read, and waiting
		// datagrams stay queued in the socket.
		const uint64_t now = realtime_ns();
		if (now >= until)
			return;
		const uint64_t wait = until - now;
		timespec timeout{static_cast<time_t>(wait / 1000000000u),
				 static_cast<long>(wait % 1000000000u)};
		pollfd p{sock, POLLIN, 0};
		if (ppoll(&p, 1, &timeout, nullptr) > 0)
			read_answer(o, sock);
	}
}

// Microseconds of a count of ns, with three decimals, exactly.
void format_us(char *text, size_t size, int64_t ns)
{
	// Negated as unsigned, which is defined even for the lowest int64_t. The sign is printed apart
	// from the digits because a value such as -5 ns has 0 whole microseconds: it gives "-0.005",
	// and -1234567 gives "-1234.567".
	const unsigned long long magnitude = ns < 0 ? 0ull - static_cast<unsigned long long>(ns)
						    : static_cast<unsigned long long>(ns);
	snprintf(text, size, "%s%llu.%03llu", ns < 0 ? "-" : "", magnitude / 1000,
		 magnitude % 1000);
}

// Whole microseconds, toward zero, always with a sign.
long long whole_us(int64_t ns)
{
	// 1999 gives 1 and -1999 gives -1. The sign of a positive value comes from the caller's %+lld;
	// the spread is printed without one.
	return static_cast<long long>(ns / 1000);
}

// The bound, half the round trip, rounded up to whole microseconds.
long long bound_us(int64_t delay_ns)
{
	// A delay of 2500 ns has the half 1250, and (1250 + 999) / 1000 gives 2. A half of zero or
	// less is cut toward zero instead.
	const int64_t half = delay_ns / 2;
	return static_cast<long long>(half > 0 ? (half + 999) / 1000 : half / 1000);
}

// Tests the worst case, the offset's size plus half the delay, against -O. With a bound of 500 us,
// an offset of -480000 ns and a delay of 50000 ns make 505000, which is beyond 500000; exactly
// 500000 would not be. A bound of 0 turns the test off.
bool beyond(const send_options &o, const status_board &b)
{
	const int64_t magnitude = b.offset_ns < 0 ? -b.offset_ns : b.offset_ns;
	return o.offset_us && magnitude + b.delay_ns / 2 > o.offset_us * 1000;
}

// "3h02m", "4m05s" under an hour, "2d03h" from a day.
void format_up(char *text, size_t size, uint32_t seconds)
{
	// Two units are shown and the rest is cut off, not rounded: 245 gives "4m05s", 10920 gives
	// "3h02m" and 183600 gives "2d03h".
	if (seconds < 3600)
		snprintf(text, size, "%um%02us", seconds / 60, seconds % 60);
	else if (seconds < 86400)
		snprintf(text, size, "%uh%02um", seconds / 3600, seconds / 60 % 60);
	else
		snprintf(text, size, "%ud%02uh", seconds / 86400, seconds / 3600 % 24);
}

// clock is used directly as an index, so it must be 0, 1 or 2; summarise_status indexes its three
// counts with the same value.
const char *clock_word(uint8_t clock)
{
	static const char *const words[] = {"synchronised", "not synchronised", "unknown"};
	return words[clock];
}

int by_name(const void *left, const void *right)
{
	const status_board *a = static_cast<const status_board *>(left);
	const status_board *b = static_cast<const status_board *>(right);
	const int names = strcmp(a->best.name, b->best.name);
	if (names)
		return names;
	const uint32_t x = ntohl(a->address), y = ntohl(b->address);
	return x < y ? -1 : x > y;
}

void print_json_board(const status_board &b, const char *address)
{
	const status_answer &a = b.best;
	char offset[32], delay[32], bound[32];
	format_us(offset, sizeof offset, b.offset_ns);
	format_us(delay, sizeof delay, b.delay_ns);
	// Half the delay with its decimals, where the text line rounds the same bound up to whole
	// microseconds.
	format_us(bound, sizeof bound, b.delay_ns / 2);
	printf("{\"address\": \"%s\", \"name\": ", address);
	print_json_text(a.name);
	fputs(", \"software\": ", stdout);
	print_json_text(a.software);
	printf(", \"clock\": \"%s\", \"clock_error_us\": ", clock_word(a.clock));
	// 0xFFFFFFFF marks an unknown error, so it becomes null here and "error unknown" in the text
	// line, not a number.
	if (a.clock_error_us == 0xFFFFFFFF)
		fputs("null", stdout);
	else
		printf("%u", static_cast<unsigned>(a.clock_error_us));
	fputs(", \"max_error_us\": ", stdout);
	if (a.max_error_us == 0xFFFFFFFF)
		fputs("null", stdout);
	else
		printf("%u", static_cast<unsigned>(a.max_error_us));
	printf(", \"offset_us\": %s, \"delay_us\": %s, \"bound_us\": %s, \"up_s\": %u, "
	       "\"payload\": %u, \"margin_us\": %u, \"fired\": %u, \"refused\": %u, "
	       "\"failed\": %u, \"duplicates\": %u, \"pending\": %u, \"last_edge\": %llu, ",
	       offset, delay, bound, static_cast<unsigned>(a.up_s),
	       static_cast<unsigned>(a.payload), static_cast<unsigned>(a.margin_us),
	       static_cast<unsigned>(a.fired), static_cast<unsigned>(a.refused),
	       static_cast<unsigned>(a.failed), static_cast<unsigned>(a.duplicates),
	       static_cast<unsigned>(a.pending), static_cast<unsigned long long>(a.last_edge));
	static const char *const flags[] = {"report",  "schedule",  "key",           "require_sync",
					    "chardev", "test_mode", "interface_gone"};
	fputs("\"flags\": {", stdout);
	// A name's place in the array is its bit in a.flags: "report" is bit 0 and "interface_gone"
	// bit 6. A new name must go at its bit's place, and the limit of 7 must grow with it.
	for (unsigned i = 0; i < 7; i++)
		printf("%s\"%s\": %s", i ? ", " : "", flags[i],
		       a.flags & (1u << i) ? "true" : "false");
	printf("}, \"answers\": %u}\n", static_cast<unsigned>(b.answers));
}

// The columns of a board's text line, each padded to the widest.
constexpr int columns = 9;
struct text_line {
	char cell[columns][64];
};

// Formats the cells without printing, since the column widths are known only once each board's
// line has been filled. A cell longer than 63 bytes is cut.
void fill_line(const status_board &b, const char *address, text_line *l)
{
	const status_answer &a = b.best;
	snprintf(l->cell[0], sizeof l->cell[0], "%s", a.name[0] ? a.name : "(no name)");
	snprintf(l->cell[1], sizeof l->cell[1], "%s", address);
	snprintf(l->cell[2], sizeof l->cell[2], "%s", a.software[0] ? a.software : "-");
	snprintf(l->cell[3], sizeof l->cell[3], "%s", clock_word(a.clock));
	if (a.clock_error_us == 0xFFFFFFFF)
		snprintf(l->cell[4], sizeof l->cell[4], "error unknown");
	else
		snprintf(l->cell[4], sizeof l->cell[4], "error %u us",
			 static_cast<unsigned>(a.clock_error_us));
	snprintf(l->cell[5], sizeof l->cell[5], "offset %+lld us \u00b1 %lld us",
		 whole_us(b.offset_ns), bound_us(b.delay_ns));
	snprintf(l->cell[6], sizeof l->cell[6], "fired %u refused %u failed %u",
		 static_cast<unsigned>(a.fired), static_cast<unsigned>(a.refused),
		 static_cast<unsigned>(a.failed));
	snprintf(l->cell[7], sizeof l->cell[7], "pending %u", static_cast<unsigned>(a.pending));
	char up[24];
	format_up(up, sizeof up, a.up_s);
	snprintf(l->cell[8], sizeof l->cell[8], "up %s", up);
}

// Display width: the bound's sign is two bytes and one column.
int width(const char *text)
{
	int w = 0;
	// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). The sign is C2 B1, of
	// which only C2 counts.
	for (const char *c = text; *c; c++)
		w += (static_cast<uint8_t>(*c) & 0xC0) != 0x80;
	return w;
}

bool name_answered(const status_board *sorted, size_t count, const char *name)
{
	for (size_t i = 0; i < count; i++)
		if (strcmp(sorted[i].best.name, name) == 0)
			return true;
	return false;
}

// Prints the roster's names that did not answer (missing) or the boards'
// names that are not listed (unexpected), comma separated; their count.
size_t print_names(const send_options &o, const status_board *sorted, size_t count, bool missing,
		   bool json)
{
	size_t printed = 0;
	// Puts the comma before a name, when one was printed already, so the list needs no look ahead
	// to find its last name.
	const auto one = [&](const char *name) {
		fputs(printed ? ", " : "", stdout);
		if (json)
			print_json_text(name);
		else
			fputs(name, stdout);
		printed++;
	};
	if (!o.names)
		return 0;
	if (missing) {
		for (size_t i = 0; i < o.names->count; i++)
			if (!name_answered(sorted, count, o.names->names[i]))
				one(o.names->names[i]);
	} else {
		// Goes by boards, not by names: two boards with the same unlisted name are both printed.
		for (size_t i = 0; i < count; i++)
			if (roster_find(*o.names, sorted[i].best.name) < 0)
				one(sorted[i].best.name);
	}
	return printed;
}

// Prints the board lines and the summary, and gives the exit status. To be called after the last
// read_until, as it reorders the table.
int summarise_status(const send_options &o)
{
	// Sorted in place: the boards are not looked up any more.
	qsort(run.boards, run.count, sizeof(status_board), by_name);
	const status_board *sorted = run.boards;

	size_t clocks[3] = {0, 0, 0}, out_of_bound = 0;
	int64_t low = 0, high = 0;
	for (size_t i = 0; i < run.count; i++) {
		const status_board &b = sorted[i];
		clocks[b.best.clock]++;
		out_of_bound += beyond(o, b);
		// The first board sets both ends; starting from 0 would give a false low when all offsets
		// are positive, and a false high when all are negative.
		if (i == 0 || b.offset_ns < low)
			low = b.offset_ns;
		if (i == 0 || b.offset_ns > high)
			high = b.offset_ns;
	}
	size_t missing = 0;
	// With a roster, names are checked, so two boards with one name fill one place. With only a
	// number, the boards are counted: 12 expected and 9 found leaves 3 missing, and more boards
	// than expected leaves 0.
	if (o.names) {
		for (size_t i = 0; i < o.names->count; i++)
			missing += !name_answered(sorted, run.count, o.names->names[i]);
	} else if (o.expected > static_cast<int64_t>(run.count)) {
		missing = static_cast<size_t>(o.expected) - run.count;
	}
	const bool expecting = o.expected || o.names;

	// One more than needed, so that a run without answers does not ask for 0 bytes, which grow
	// could take for a failure.
	text_line *lines = static_cast<text_line *>(grow(nullptr, run.count + 1, sizeof *lines));
	int widths[columns] = {};
	for (size_t i = 0; i < run.count; i++) {
		char address[INET_ADDRSTRLEN];
		in_addr at{sorted[i].address};
		inet_ntop(AF_INET, &at, address, sizeof address);
		if (o.json) {
			print_json_board(sorted[i], address);
			continue;
		}
		fill_line(sorted[i], address, &lines[i]);
		for (int c = 0; c < columns; c++)
			if (width(lines[i].cell[c]) > widths[c])
				widths[c] = width(lines[i].cell[c]);
	}
	for (size_t i = 0; !o.json && i < run.count; i++) {
		// Padding is printed as an empty string in a field of the missing width, because printf's
		// own padding counts bytes and would put the lines with the bound's sign one column out.
		// The last column gets none.
		for (int c = 0; c < columns - 1; c++)
			printf("%s%*s  ", lines[i].cell[c], widths[c] - width(lines[i].cell[c]),
			       "");
		printf("%s\n", lines[i].cell[columns - 1]);
	}

	char low_text[32], high_text[32], spread_text[32];
	format_us(low_text, sizeof low_text, low);
	format_us(high_text, sizeof high_text, high);
	format_us(spread_text, sizeof spread_text, high - low);
	if (o.json) {
		printf("{\"summary\": {\"boards\": %zu, \"synchronised\": %zu, \"unsynchronised\": "
		       "%zu, "
		       "\"unknown\": %zu, ",
		       run.count, clocks[0], clocks[1], clocks[2]);
		if (run.count)
			printf("\"offset_min_us\": %s, \"offset_max_us\": %s, \"spread_us\": %s, ",
			       low_text, high_text, spread_text);
		else
			fputs("\"offset_min_us\": null, \"offset_max_us\": null, \"spread_us\": "
			      "null, ",
			      stdout);
		if (o.offset_us)
			printf("\"beyond\": %zu, ", out_of_bound);
		else
			fputs("\"beyond\": null, ", stdout);
		if (expecting)
			printf("\"expected\": %lld, \"missing\": %zu, ",
			       static_cast<long long>(o.expected), missing);
		else
			fputs("\"expected\": null, \"missing\": null, ", stdout);
		fputs("\"missing_names\": [", stdout);
		// Without a roster print_names prints nothing, so both lists come out as [].
		print_names(o, sorted, run.count, true, true);
		fputs("], \"unexpected_names\": [", stdout);
		print_names(o, sorted, run.count, false, true);
		printf("], \"ignored\": %lld}}\n", static_cast<long long>(run.ignored));
	} else {
		printf("%zu boards: %zu synchronised, %zu not synchronised, %zu unknown", run.count,
		       clocks[0], clocks[1], clocks[2]);
		if (run.count)
			printf("; offset %+lld .. %+lld us (spread %lld us)", whole_us(low),
			       whole_us(high), whole_us(high - low));
		else
			fputs("; no offset", stdout);
		if (o.offset_us)
			printf("; %zu beyond %lld us", out_of_bound,
			       static_cast<long long>(o.offset_us));
		if (expecting) {
			printf("; missing %zu of %lld expected", missing,
			       static_cast<long long>(o.expected));
			if (o.names && missing) {
				fputs(": ", stdout);
				print_names(o, sorted, run.count, true, false);
			}
		}
		if (o.names) {
			// Looks for one unlisted name first, so that the heading is printed only when a name
			// will follow it.
			bool any = false;
			for (size_t i = 0; i < run.count && !any; i++)
				any = roster_find(*o.names, sorted[i].best.name) < 0;
			if (any) {
				fputs("; unexpected: ", stdout);
				print_names(o, sorted, run.count, false, false);
			}
		}
		putchar('\n');
	}
	flush_output();
	free(lines);
	// Success needs each board that answered to be synchronised, none beyond the bound and none
	// missing. With no answers and nothing expected, these hold and the result is 0.
	const bool fine = clocks[0] == run.count && out_of_bound == 0 && missing == 0;
	return fine ? 0 : status_not_fired;
}

} // namespace

int run_status(const send_options &o, int sock)
{
	// The kernel's receive stamp of each answer, as t4; without it the
	// time read right after the receive.
	int on = 1;
	setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
	run.board_room = boards_followed(o);
	run.boards = static_cast<status_board *>(grow(nullptr, run.board_room, sizeof *run.boards));
	sockaddr_in to;
	memset(&to, 0, sizeof to);
	to.sin_family = AF_INET;
	to.sin_addr = o.group;
	to.sin_port = htons(o.port);
	int64_t failed = 0;
	for (int64_t i = 1; i <= o.count; i++) {
		// Room is made before the query goes out, 16 entries and then 32, 64 and so on, so that
		// nothing slow comes between sending and reading.
		if (run.sent == run.room) {
			run.room = run.room ? 2 * run.room : 16;
			run.queries = static_cast<query_sent *>(
				grow(run.queries, run.room, sizeof *run.queries));
		}
		uint8_t query[status_signed_size];
		const uint64_t id = random_id();
		// Taken after the id, so that the wait for random bytes is not measured, and before the
		// query is built, because the query carries it. Building and sending therefore count in
		// the delay.
		const uint64_t t1 = realtime_ns();
		const size_t size = build_status_query(
			id, t1, o.cookie, o.key_file ? &keyed : nullptr, &scratch, query);
		ssize_t sent = sendto(sock, query, size, 0, reinterpret_cast<const sockaddr *>(&to),
				      sizeof to);
		const uint64_t after = realtime_ns();
		if (sent != static_cast<ssize_t>(size)) {
			fprintf(stderr,
				"%s: status query %lld of %lld to %s port %u not sent: %s\n",
				progname, static_cast<long long>(i),
				static_cast<long long>(o.count), o.group_text,
				static_cast<unsigned>(o.port),
				sent < 0 ? strerror(errno) : "short send");
			failed++;
		} else {
			// Recorded before read_until runs, or the answers to this query would be ignored. A
			// query that failed or went out short is not recorded.
			run.queries[run.sent++] = {id, t1};
			if (o.verbose)
				fprintf(stderr, "sent status query %lld of %lld to %s port %u\n",
					static_cast<long long>(i), static_cast<long long>(o.count),
					o.group_text, static_cast<unsigned>(o.port));
		}
		// Between queries the interval is spent reading; after the last one the report window is.
		// With 3 queries, 200 ms and 1000 ms, the waits are 200, 200 and 1000. A late answer to an
		// earlier query is still taken in any later window.
		const int64_t wait_ms = i < o.count ? o.interval_ms : o.report_ms;
		read_until(o, sock, after + static_cast<uint64_t>(wait_ms) * 1000000u);
	}
	const int status = summarise_status(o);
	// The summary is printed even so, but an unsent query outranks its result in the exit status.
	if (failed) {
		fprintf(stderr, "%s: %lld of %lld status queries not sent\n", progname,
			static_cast<long long>(failed), static_cast<long long>(o.count));
		return status_failed;
	}
	return status;
}
