// The status query that kelvaro-send -S sends, and the board's answer, as
// senders build and read them; all numbers most significant byte first.
//
// The query, 128 bytes (144 with a key):
//   0..3   magic     0x4B565351 ("KVSQ")
//   4      version   1, then 3 zero bytes
//   8..15  query id  random, echoed in the answer
//   16..23 t1        the sender's CLOCK_REALTIME ns right before the send
//   24..27 cookie    the boards asked: payload or group; 0 every board
//   28..127          zero: a query is never shorter than its answer
//   128..143 tag     only with a key: HMAC-SHA256(key, bytes 0..127), first 16 bytes
//
// The answer, 128 bytes (144 with a key):
//   0..3 magic 0x4B565341 ("KVSA")    4 version 1        5 clock 0..2
//   6 flags (status_flag_*)            7 pending
//   8..15 query id   16..23 t1   24..31 t2 (query arrived)   32..39 t3 (answer sent)
//   40..43 clock error us   44..47 max error us   48..51 up s   52..55 payload
//   56..59 margin us   60..63 fired   64..67 refused   68..71 failed
//   72..75 duplicates   76..83 last edge ns   84..115 name   116..127 software
//   128..143 tag     only with a key, over bytes 0..127
#pragma once

#include <cstddef>
#include <cstdint>

#include <nettle/hmac.h>

#include "status_wire.h"

struct status_answer {
	uint8_t clock;
	uint8_t flags;
	uint8_t pending;
	uint64_t id;
	uint64_t t1, t2, t3;
	uint32_t clock_error_us;
	uint32_t max_error_us;
	uint32_t up_s;
	uint32_t payload;
	uint32_t margin_us;
	uint32_t fired, refused, failed, duplicates;
	uint64_t last_edge;
	char name[status_name_size + 1];         // terminated
	char software[status_software_size + 1]; // terminated
};

// Writes a query's bytes into out and returns their count: status_size, or
// status_signed_size with keyed (copied into scratch, never changed).
size_t build_status_query(uint64_t id, uint64_t t1, uint32_t cookie, const hmac_sha256_ctx *keyed,
			  hmac_sha256_ctx *scratch, uint8_t out[status_signed_size]);

// Reads a received answer: true with *answer set when it is one. Without
// keyed only a status_size datagram is one, with keyed only a
// status_signed_size one whose tag is right; either way the magic, version
// 1, the clock 0..2, the name 0x20..0x7E followed by zero bytes only, and
// the software text the same in its 12 bytes. Whether it answers one of
// this run's queries is the caller's to check.
bool parse_status_answer(const uint8_t *data, size_t n, const hmac_sha256_ctx *keyed,
			 hmac_sha256_ctx *scratch, status_answer *answer);
