// The cost of one trigger's tag, as the daemon computes it: Nettle's
// HMAC-SHA256 over the 12 bytes of cookie and fire time, from a context
// that holds the key already, cut to 16 bytes, and compared in constant
// time with the tag received.
//
//   hmac_cost [COUNT]
//
// Prints "ns_per_tag NS" for the fastest of five batches of COUNT tags
// (default 200000): CPU time on the calling thread, which no other work
// on the machine can add to but by evicting the caches.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nettle/hmac.h>
#include <nettle/memops.h>

namespace {

int64_t thread_ns()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

} // namespace

int main(int argc, char **argv)
{
	long count = argc > 1 ? atol(argv[1]) : 200000;
	if (count < 1) {
		fprintf(stderr, "usage: hmac_cost [COUNT]\n");
		return 2;
	}
	uint8_t key[32];
	for (unsigned i = 0; i < sizeof key; i++)
		key[i] = static_cast<uint8_t>(i * 7 + 1);
	hmac_sha256_ctx keyed, scratch;
	hmac_sha256_set_key(&keyed, sizeof key, key);
	uint8_t datagram[28] = {0x44, 0xDB, 0x78, 0x52};
	unsigned matched = 0;
	int64_t best = INT64_MAX;
	for (int batch = 0; batch < 5; batch++) {
		int64_t t0 = thread_ns();
		for (long i = 0; i < count; i++) {
			// A new fire time each time, as a flood of forgeries would carry.
			memcpy(datagram + 4, &i, sizeof i);
			uint8_t tag[16];
			scratch = keyed;
			hmac_sha256_update(&scratch, 12, datagram);
			hmac_sha256_digest(&scratch, sizeof tag, tag);
			matched += memeql_sec(tag, datagram + 12, sizeof tag);
		}
		int64_t spent = thread_ns() - t0;
		if (spent < best)
			best = spent;
	}
	printf("ns_per_tag %.1f matched %u\n",
	       static_cast<double>(best) / static_cast<double>(count), matched);
	return 0;
}
