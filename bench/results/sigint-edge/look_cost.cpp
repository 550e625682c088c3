// What the last look costs where it stands: a spin on CLOCK_REALTIME to an
// instant, then one sigpending() and sigismember(), as fire_due does before
// the edge; the time from the spin's last clock read to the clock read after
// the look, against the same with no look, interleaved, 20 000 times each.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

static int64_t now_ns()
{
	timespec ts{};
	clock_gettime(CLOCK_REALTIME, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int64_t one(bool look)
{
	const int64_t when = now_ns() + 300000;
	int64_t t = now_ns();
	while (t < when)
		t = now_ns();
	if (look) {
		sigset_t held;
		if (sigpending(&held) == 0 && sigismember(&held, SIGINT) == 1)
			return -1;
	}
	return now_ns() - t;
}

static int64_t with[20000], without[20000];

int main()
{
	for (int i = 0; i < 20000; i++) {
		with[i] = one(true);
		without[i] = one(false);
	}
	std::sort(with, with + 20000);
	std::sort(without, without + 20000);
	std::printf("ns from the spin's end    p50   p90   p99\n");
	std::printf("with the look          %5lld %5lld %5lld\n", (long long)with[9999],
		    (long long)with[17999], (long long)with[19799]);
	std::printf("without                %5lld %5lld %5lld\n", (long long)without[9999],
		    (long long)without[17999], (long long)without[19799]);
	return 0;
}
