// Status queries, answered from the group's socket to their source: the
// decision on a query, the answer's bytes, and their sending, held until the
// due triggers have fired and limited to 20 in any second.
#include "status.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <nettle/memops.h>
#include <sys/socket.h>

#include "convert.h"
#include "counts.h"
#include "lifecycle.h"
#include "line.h"
#include "link_watch.h"
#include "log.h"
#include "rate.h"
#include "report.h"
#include "schedule.h"
#include "settings.h"

namespace {

constexpr size_t at_id = 8;
constexpr size_t at_query_cookie = 24;
constexpr size_t at_name = 84;
// The last fields fill the answer without a gap: the name takes bytes 84 to 115, the software 116
// to 127. The assertion catches a change of size that breaks this.
constexpr size_t at_software = 116;
static_assert(at_software + status_software_size == status_size);

// Monotonic, so that a step of the system clock does not change the up time.
int64_t started; // CLOCK_MONOTONIC ns
rate_ring answers;

// The query that waits for its answer.
struct held_query {
	// There is one slot: a query taken before the last was answered replaces it.
	bool held;
	uint8_t id_t1[16]; // bytes 8 to 23, echoed
	sockaddr_in to;
	int64_t arrival;
} waiting;

// The tag over bytes 0 to 127, as a report's covers its own bytes.
void status_tag(const hmac_sha256_ctx *keyed, hmac_sha256_ctx *scratch, const uint8_t *data,
		uint8_t tag[tag_size])
{
	*scratch = *keyed;
	// Only the first 128 bytes are hashed. The tag sits right behind them, so checking a query and
	// signing an answer use the same call.
	hmac_sha256_update(scratch, status_size, data);
	hmac_sha256_digest(scratch, tag_size, tag);
}

// Cookie 0 matches whatever the payload is, so a sender can ask a board whose cookie it does not
// know.
bool cookie_for_board(uint32_t cookie)
{
	if (cookie == 0 || cookie == static_cast<uint32_t>(kelvaroconfig.payload))
		return true;
	for (int32_t i = 0; i < kelvaroconfig.group_count; i++)
		if (cookie == kelvaroconfig.groups[i])
			return true;
	return false;
}

// Relies on apply_defaults having run, since an unset -1 would count as on. A key alone also sets
// the schedule bit: with a key and nothing else on, the result is 2 + 4 = 6.
uint8_t status_flags()
{
	uint8_t flags = 0;
	if (kelvaroconfig.report)
		flags |= status_flag_report;
	if (kelvaroconfig.schedule_ms > 0 || key_state())
		flags |= status_flag_schedule;
	if (key_state())
		flags |= status_flag_key;
	if (kelvaroconfig.require_sync)
		flags |= status_flag_require_sync;
	if (line_on_cdev())
		flags |= status_flag_chardev;
	if (kelvaroconfig.test_mode)
		flags |= status_flag_test_mode;
	if (link_watch_gone())
		flags |= status_flag_interface_gone;
	return flags;
}

// A magic of the datagrams the board sends or answers, by name; nullptr
// for any other cookie.
const char *magic_name(uint32_t cookie)
{
	switch (cookie) {
	case report_magic:
		return "report";
	case status_query_magic:
		return "status query";
	case status_answer_magic:
		return "status answer";
	default:
		return nullptr;
	}
}

[[noreturn]] void refuse_magic(const char *setting, uint32_t cookie, const char *what)
{
	errno = EINVAL;
	log_error("Invalid %s: 0x%08X is the %s's magic, expected another cookie\n", setting,
		  cookie, what);
	exitif(1, "Invalid %s: 0x%08X is the %s's magic, expected another cookie", setting, cookie,
	       what);
	// The noreturn promise rests on exitif ending the process here; were it to return, the
	// behaviour would be undefined.
	__builtin_unreachable();
}

} // namespace

// The order of the checks matters: the length is settled before any byte is read, which keeps
// data[4] and the tag at byte 128 within the datagram. A query that fails gets no reply, only a
// debug line.
query_verdict decide_query(const uint8_t *data, size_t n, in_addr sender, trigger_auth *auth)
{
	if (kelvaroconfig.allow_count != 0 && !sender_allowed(kelvaroconfig, sender)) {
		log_debug(1, "Ignoring status query from %s: sender not allowed\n",
			  inet_ntoa(sender));
		return query_sender;
	}
	// The match is exact both ways: a board with a key ignores 128 bytes, one without ignores 144.
	const size_t size = auth ? status_signed_size : status_size;
	if (n != size) {
		log_debug(1, "Ignoring status query: %zu bytes, expected %zu\n", n, size);
		return query_size;
	}
	if (data[4] != status_version || data[5] != 0 || data[6] != 0 || data[7] != 0) {
		log_debug(1, "Ignoring status query: version %u, expected %u followed by zeros\n",
			  data[4], status_version);
		return query_version;
	}
	if (auth) {
		uint8_t tag[tag_size];
		status_tag(&auth->keyed, &auth->scratch, data, tag);
		// In constant time, as the tag of a trigger.
		if (!memeql_sec(tag, data + status_size, tag_size)) {
			log_debug(1, "Ignoring status query: bad tag\n");
			return query_tag;
		}
	}
	const uint32_t cookie = packet_cookie(data + at_query_cookie);
	if (!cookie_for_board(cookie)) {
		log_debug(1, "Ignoring status query: cookie 0x%X is not this board's\n", cookie);
		return query_cookie;
	}
	return query_answer;
}

size_t build_status_answer(const uint8_t *query, const status_fields &f,
			   const hmac_sha256_ctx *keyed, hmac_sha256_ctx *scratch,
			   uint8_t out[status_signed_size])
{
	// Cleared first, so that shorter texts end in zeros and no leftover stack bytes are sent.
	memset(out, 0, status_size);
	store32(out, status_answer_magic);
	out[4] = status_version;
	out[5] = f.clock;
	out[6] = f.flags;
	out[7] = f.pending;
	memcpy(out + at_id, query + at_id, 16); // the id and t1 of the query
	store_fire_time(out + 24, f.t2);
	store_fire_time(out + 32, f.t3);
	store32(out + 40, f.clock_error_us);
	store32(out + 44, f.max_error_us);
	store32(out + 48, f.up_s);
	store32(out + 52, f.payload);
	store32(out + 56, f.margin_us);
	store32(out + 60, f.fired);
	store32(out + 64, f.refused);
	store32(out + 68, f.failed);
	store32(out + 72, f.duplicates);
	store_fire_time(out + 76, f.last_edge);
	// A name of the full 32 characters fills its field and has no terminator in the answer, so a
	// reader must bound it by length.
	memcpy(out + at_name, f.name, strnlen(f.name, 32));
	memcpy(out + at_software, f.software, strnlen(f.software, status_software_size));
	if (!keyed || !scratch)
		return status_size;
	// Comes last, because the tag covers every byte written above.
	status_tag(keyed, scratch, out, out + status_size);
	return status_signed_size;
}

void status_start()
{
	started = clock_ns(CLOCK_MONOTONIC);
}

void status_hold(const uint8_t *query, const sockaddr_in &from, int64_t arrival)
{
	waiting.held = true;
	memcpy(waiting.id_t1, query + at_id, sizeof waiting.id_t1);
	waiting.to = from;
	// Without a kernel stamp the time is read here, slightly after the true arrival.
	waiting.arrival = arrival != 0 ? arrival : clock_ns(CLOCK_REALTIME);
}

void status_send(int sock)
{
	if (!waiting.held)
		return;
	// Cleared before the rate check, so an answer over the limit or one that fails to send is
	// dropped, not tried again.
	waiting.held = false;
	const int64_t mono = clock_ns(CLOCK_MONOTONIC);
	if (!rate_due(&answers, mono))
		return;
	status_fields f{};
	f.clock = read_clock(&f.clock_error_us, &f.max_error_us);
	f.flags = status_flags();
	// Fits a byte, as no more than max_pending (16) triggers wait.
	f.pending = static_cast<uint8_t>(schedule_count());
	f.t2 = static_cast<uint64_t>(waiting.arrival);
	// Whole seconds, rounded down: 2.9 s is reported as 2. The next line caps the count instead of
	// letting it wrap.
	const int64_t up = (mono - started) / ns_per_s;
	f.up_s = up > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(up);
	f.payload = static_cast<uint32_t>(kelvaroconfig.payload);
	f.margin_us = static_cast<uint32_t>(schedule_margin_ns() / 1000);
	const trigger_counts &c = counts();
	f.fired = c.fired;
	f.refused = c.refused;
	f.failed = c.failed;
	f.duplicates = c.duplicates;
	f.last_edge = static_cast<uint64_t>(c.last_edge);
	strncpy0(f.name, kelvaroconfig.name, sizeof f.name);
	strncpy0(f.software, KELVARO_VERSION, sizeof f.software);
	// The builder reads only bytes 8 to 23 of the query, so a zeroed buffer with those put back
	// stands for the whole datagram.
	uint8_t query[status_size] = {};
	memcpy(query + at_id, waiting.id_t1, sizeof waiting.id_t1);
	trigger_auth *auth = key_state();
	uint8_t bytes[status_signed_size];
	// t3 last, right before the send.
	f.t3 = static_cast<uint64_t>(clock_ns(CLOCK_REALTIME));
	// The tag covers t3, so it can only be computed after that reading; its cost falls between t3
	// and the send.
	const size_t n = build_status_answer(query, f, auth ? &auth->keyed : nullptr,
					     auth ? &auth->scratch : nullptr, bytes);
	// MSG_DONTWAIT gives up the answer when the socket buffer is full, rather than stall the loop
	// that fires pulses.
	if (sendto(sock, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL,
		   reinterpret_cast<const sockaddr *>(&waiting.to), sizeof waiting.to) < 0) {
		// Saved at once, since the calls that build the log line may change errno.
		const int err = errno;
		log_debug(1, "Unable to send a status answer to %s:%u: %s\n",
			  inet_ntoa(waiting.to.sin_addr), ntohs(waiting.to.sin_port),
			  strerror(err));
	}
}

// Needs apply_defaults first: an unset report or status would pass for on, and the payload
// compared must be the final one.
void refuse_magic_cookies()
{
	if (!kelvaroconfig.report && !kelvaroconfig.status)
		return;
	const auto payload = static_cast<uint32_t>(kelvaroconfig.payload);
	if (const char *what = magic_name(payload))
		refuse_magic(kelvaroconfig.payload_from == payload_option
				     ? "payload cookie given with -c"
				     : "payload in configuration file",
			     payload, what);
	for (int32_t i = 0; i < kelvaroconfig.group_count; i++)
		if (const char *what = magic_name(kelvaroconfig.groups[i]))
			refuse_magic("groups in configuration file", kelvaroconfig.groups[i], what);
}

void announce_status()
{
	if (kelvaroconfig.status)
		log_notice("Status on: status queries are answered, as board %s\n",
			   kelvaroconfig.name);
}
