// What one datagram means, from its bytes and the clock the caller read.
#include "verdict.h"

#include <arpa/inet.h>
#include <cstring>
#include <nettle/memops.h>

#include "convert.h"
#include "log.h"
#include "settings.h"

namespace {

void log_dump(const uint8_t *data, size_t n)
{
	char pieces[17][8];
	for (size_t row = 0; row * 8 < n; row++) {
		dump_row(data, n, row, pieces);
		for (const char *piece : pieces)
			syslog(LOG_INFO, "%s", piece);
	}
}

bool cookie_known(uint32_t received)
{
	if (received == static_cast<uint32_t>(kelvaroconfig.payload))
		return true;
	for (int32_t i = 0; i < kelvaroconfig.group_count; i++)
		if (received == kelvaroconfig.groups[i])
			return true;
	return false;
}

// A sender that repeats a scheduled trigger against loss sends the same
// cookie and fire time again: that is the pending trigger, not a new one.
bool pending_copy(const decision_input &in, uint32_t cookie, int64_t when)
{
	for (size_t i = 0; in.pending && i < in.pending_count; i++)
		if (in.pending[i].when == when && in.pending[i].cookie == cookie)
			return true;
	return false;
}

// A copy that arrives after its trigger has fired (a board whose clock leads
// the sender's, or one busy with another pulse when the repeats came) is
// still that trigger: it must not fire again.
bool fired_copy(const decision_input &in, uint32_t cookie, int64_t when)
{
	for (size_t i = 0; in.fired && i < in.fired_count; i++)
		if (in.fired[i].when == when && in.fired[i].cookie == cookie)
			return true;
	return false;
}

void log_fired_copy(int64_t when, int64_t now)
{
	log_debug(1, "Trigger of %lld us ago has fired already: not fired again\n",
		  static_cast<long long>((now - when) / 1000));
}

// require_sync: a fire time means nothing on a clock that the kernel does
// not call synchronised, nor on one whose state cannot be read.
bool clock_refused(const decision_input &in)
{
	return kelvaroconfig.require_sync > 0 && !(in.synchronised && in.synchronised());
}

void log_copy(int64_t when, int64_t now)
{
	log_debug(1, "Trigger scheduled %lld us ahead is pending already: not scheduled again\n",
		  static_cast<long long>((when - now) / 1000));
}

// With a key, after the cookie: the tag, then the fire time, which must be
// fresh, then the tag must be new. A tag is remembered only when the trigger
// is accepted, so a refused one cannot crowd out a good one.
trigger_verdict signed_verdict(const uint8_t *data, size_t n, const decision_input &in,
			       decision_output *out)
{
	trigger_auth *auth = in.auth;
	const int64_t now = in.now;
	if (n < tag_end) {
		log_debug(1, "Ignoring multicast packet: no tag\n");
		return verdict_ignore;
	}
	uint8_t tag[tag_size];
	make_tag(&auth->keyed, &auth->scratch, data, tag);
	// In constant time: how far a guess matched must not show in the timing.
	if (!memeql_sec(tag, data + fire_time_end, tag_size)) {
		log_debug(1, "Ignoring multicast packet: bad tag\n");
		return verdict_ignore;
	}
	const uint64_t time = packet_fire_time(data + 4);
	log_debug(2, "Fire time in multicast packet %llu\n", static_cast<unsigned long long>(time));
	if (time == 0) {
		log_debug(1, "Ignoring multicast packet: no fire time\n");
		return verdict_ignore;
	}
	out->carried = time;
	const int64_t when = time > INT64_MAX ? INT64_MAX : static_cast<int64_t>(time);
	out->fire_time = when;
	// The right tag over the same cookie and time: the very datagram again.
	if (pending_copy(in, out->cookie, when)) {
		log_copy(when, now);
		return verdict_duplicate;
	}
	if (fired_copy(in, out->cookie, when)) {
		log_fired_copy(when, now);
		return verdict_fired_copy;
	}
	if (clock_refused(in))
		return verdict_unsynced;
	const int64_t past_ns = int64_t{fresh_past_ms} * ns_per_ms;
	const int32_t ahead_ms =
		kelvaroconfig.schedule_ms > 0 ? kelvaroconfig.schedule_ms : default_ahead_ms;
	if (now - when > past_ns)
		return verdict_stale;
	// The tags accepted before a restart are gone: nothing older than this
	// run can be told from a replay.
	if (when < in.run_start)
		return verdict_before_run;
	if (when - now > int64_t{ahead_ms} * ns_per_ms)
		return verdict_too_far;
	if (tag_seen(&auth->accepted, tag, now, in.monotonic))
		return verdict_replayed;
	if (when > now && in.pending_count >= max_pending)
		return verdict_queue_full;
	// Kept until the time is no longer fresh: a copy is stale from then on.
	// The same span on the monotonic clock, so that a step of the system
	// clock back cannot make an expired copy fresh within it.
	const int64_t expiry = when > INT64_MAX - past_ns ? INT64_MAX : when + past_ns;
	const int64_t mono_expiry =
		in.monotonic == INT64_MIN ? INT64_MIN : in.monotonic + (expiry - now);
	if (!tag_record(&auth->accepted, tag, expiry, mono_expiry))
		return verdict_tags_full;
	if (when <= now) {
		log_debug(1, "Scheduled trigger is %lld us late: firing at once\n",
			  static_cast<long long>((now - when) / 1000));
		return verdict_fire;
	}
	log_debug(1, "Trigger scheduled %lld us ahead, %zu pending\n",
		  static_cast<long long>((when - now) / 1000), in.pending_count + 1);
	return verdict_schedule;
}

} // namespace

void dump_row(const uint8_t *data, size_t n, size_t row, char pieces[17][8])
{
	for (size_t col = 0; col < 8; col++) {
		size_t i = row * 8 + col;
		char *hex = pieces[col];
		char *chr = pieces[8 + col];
		if (i < n) {
			uint8_t b = data[i];
			snprintf(hex, 8, "0x%02X ", b);
			chr[0] = b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
			chr[1] = '\0';
		} else {
			memcpy(hex, "     ", 6);
			memcpy(chr, " ", 2);
		}
	}
	memcpy(pieces[16], "\n", 2);
}

trigger_verdict decide_datagram(const uint8_t *data, size_t n, in_addr sender,
				const decision_input &in, decision_output *out)
{
	out->cookie = 0;
	out->carried = 0;
	if (n > packet_size)
		n = packet_size; // what the receive would have kept
	if (n == 0) {
		log_debug(1, "Received multicast packet with no data\n");
		return verdict_ignore;
	}
	log_debug(2, "Processing multicast packet from: %s\n", inet_ntoa(sender));
	if (kelvaroconfig.allow_count != 0 && !sender_allowed(kelvaroconfig, sender)) {
		log_debug(1, "Ignoring multicast packet from %s: sender not allowed\n",
			  inet_ntoa(sender));
		return verdict_ignore;
	}
	if (n < 4)
		return verdict_ignore;
	if (kelvaroconfig.debug_level > 1)
		log_dump(data, n);
	const uint32_t received = packet_cookie(data);
	log_debug(2, "Cookie in multicast packet 0x%X\n", received);
	if (!cookie_known(received)) {
		log_debug(1, "Ignoring multicast packet: cookies didn't match\n");
		return verdict_ignore;
	}
	out->cookie = received;
	if (in.auth)
		return signed_verdict(data, n, in, out);
	if (kelvaroconfig.schedule_ms <= 0 || n < fire_time_end)
		return verdict_fire;

	const uint64_t time = packet_fire_time(data + 4);
	log_debug(2, "Fire time in multicast packet %llu\n", static_cast<unsigned long long>(time));
	if (time == 0)
		return verdict_fire;
	out->carried = time;
	// Beyond INT64_MAX is beyond any limit as well.
	const int64_t when = time > INT64_MAX ? INT64_MAX : static_cast<int64_t>(time);
	const int64_t now = in.now;
	out->fire_time = when;
	if (pending_copy(in, received, when)) {
		log_copy(when, now);
		return verdict_duplicate;
	}
	if (fired_copy(in, received, when)) {
		log_fired_copy(when, now);
		return verdict_fired_copy;
	}
	if (clock_refused(in))
		return verdict_unsynced;
	if (when <= now) {
		log_debug(1, "Scheduled trigger is %lld us late: firing at once\n",
			  static_cast<long long>((now - when) / 1000));
		return verdict_fire;
	}
	if (when - now > int64_t{kelvaroconfig.schedule_ms} * ns_per_ms)
		return verdict_too_far;
	if (in.pending_count >= max_pending)
		return verdict_queue_full;
	log_debug(1, "Trigger scheduled %lld us ahead, %zu pending\n",
		  static_cast<long long>((when - now) / 1000), in.pending_count + 1);
	return verdict_schedule;
}

trigger_verdict handle_datagram(const uint8_t *data, size_t n, in_addr sender, int64_t now,
				size_t pending, int64_t *fire_time, trigger_auth *auth)
{
	decision_input in{now, nullptr, pending, auth, INT64_MIN, INT64_MIN, nullptr};
	decision_output out{0, 0, *fire_time};
	const trigger_verdict verdict = decide_datagram(data, n, sender, in, &out);
	*fire_time = out.fire_time;
	return verdict;
}

void announce_groups()
{
	if (kelvaroconfig.group_count == 0)
		return;
	char list[max_groups * sizeof " 0xFFFFFFFF"] = "";
	size_t used = 0;
	for (int32_t i = 0; i < kelvaroconfig.group_count; i++)
		used += static_cast<size_t>(snprintf(list + used, sizeof list - used, "%s0x%X",
						     i ? " " : "", kelvaroconfig.groups[i]));
	log_notice("Also triggered by the group cookies %s\n", list);
}
