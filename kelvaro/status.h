// The status query and its answer: whether the board is up, what it is,
// what it has done since it started and what its clock says, with the
// times that let a sender measure that clock against its own. Nothing fires.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

#include "auth.h"
#include "status_wire.h"

static_assert(status_signed_size == status_size + tag_size);

// What the daemon makes of a datagram that starts with the query's magic.
enum query_verdict {
	query_answer,  // a query for this board: answer it
	query_sender,  // ignored: the sender is not allowed
	query_size,    // ignored: not 128 bytes (144 with a key)
	query_version, // ignored: not version 1, or bytes 5 to 7 not zero
	query_tag,     // ignored: with a key, the tag is wrong
	query_cookie,  // ignored: asks for another cookie than the payload's or a group's
};

// The decision on such a datagram of n bytes (its whole length) from
// `sender`, with its debug line; `auth` the key's state or nullptr.
query_verdict decide_query(const uint8_t *data, size_t n, in_addr sender, trigger_auth *auth);

// What an answer says, besides the query's id and t1.
struct status_fields {
	uint8_t clock;
	uint8_t flags;
	uint8_t pending;
	uint64_t t2;
	uint64_t t3;
	uint32_t clock_error_us;
	uint32_t max_error_us;
	uint32_t up_s;
	uint32_t payload;
	uint32_t margin_us;
	uint32_t fired;
	uint32_t refused;
	uint32_t failed;
	uint32_t duplicates;
	uint64_t last_edge;
	char name[status_name_size + 1];         // terminated
	char software[status_software_size + 1]; // terminated
};

// The answer's bytes to `query` (whose id and t1 it echoes): status_size,
// or status_signed_size with keyed (copied into scratch, never changed).
size_t build_status_answer(const uint8_t *query, const status_fields &fields,
			   const hmac_sha256_ctx *keyed, hmac_sha256_ctx *scratch,
			   uint8_t out[status_signed_size]);

// --- the daemon's side ---

// As the listener starts: the time the up count starts from.
void status_start();
// A query taken: held, with its arrival (CLOCK_REALTIME ns; 0 when the
// kernel gave no stamp), until status_send.
void status_hold(const uint8_t *query, const sockaddr_in &from, int64_t arrival);
// Sends the held answer from `sock`, if any, within 20 in any second; after
// the due triggers have fired, so that no query delays a pulse.
void status_send(int sock);
// With `report` or `status`, after the defaults: fatal when the payload or a
// group is one of the magics that begin a report or a status datagram, since
// an answer would then be a trigger to that board.
void refuse_magic_cookies();
// The INFO line of the start-up summary.
void announce_status();
