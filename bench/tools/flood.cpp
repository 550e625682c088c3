// Sends a bounded flood of foreign (non-matching) datagrams.
//
//   flood GROUP PORT COUNT RATE SENDERS [MATCH [PAYLOAD]]
//
// SENDERS threads share COUNT datagrams of 8 bytes whose first four bytes
// are 44 95 AA 05, never the default cookie. RATE is the total number per
// second, each thread spinning on the clock to keep its share evenly paced
// (a sleep's timer slack is coarser than the gaps); 0 sends as fast as the
// threads can. A refused send is retried, so COUNT datagrams leave in the
// end. Prints "sent COUNT retries R ns ELAPSED" when done. With MATCH 1 it
// then sends one datagram with the default cookie at once, so that it meets
// the receive queue as the flood left it, and prints "match NS" with the
// CLOCK_MONOTONIC time just before that send. PAYLOAD, in hexadecimal (at
// most 40 bytes), replaces the foreign datagram: for example the cookie, a
// fire time and a tag that is wrong, which a daemon with a key must read.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int max_senders = 64;
uint8_t foreign[40] = {0x44, 0x95, 0xAA, 0x05, 0, 0, 0, 0};
size_t foreign_size = 8;
const uint8_t matching[8] = {0x44, 0xDB, 0x78, 0x52, 0, 0, 0, 0};

struct sender {
	pthread_t thread;
	long count;
	double interval_ns; // 0: unpaced
	long retries;
};

sockaddr_in target;
pthread_barrier_t start;
std::atomic<int64_t> started_ns{0};

int64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void *send_share(void *arg)
{
	sender *s = static_cast<sender *>(arg);
	int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0) {
		perror("socket");
		exit(1);
	}
	int loop = 1;
	setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
	pthread_barrier_wait(&start);
	int64_t expected = 0;
	started_ns.compare_exchange_strong(expected, now_ns());
	int64_t t0 = now_ns();
	for (long i = 0; i < s->count; i++) {
		if (s->interval_ns > 0) {
			int64_t due = t0 + static_cast<int64_t>(static_cast<double>(i) * s->interval_ns);
			while (now_ns() < due) {
			}
		}
		while (sendto(sock, foreign, foreign_size, 0, reinterpret_cast<sockaddr *>(&target),
			      sizeof target) < 0) {
			if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
				perror("sendto");
				exit(1);
			}
			s->retries++;
		}
	}
	close(sock);
	return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 6 || argc > 8) {
		fprintf(stderr, "usage: %s GROUP PORT COUNT RATE SENDERS [MATCH [PAYLOAD]]\n",
			argv[0]);
		return 2;
	}
	if (argc == 8) {
		const char *hex = argv[7];
		size_t n = strlen(hex);
		if (n == 0 || n % 2 != 0 || n / 2 > sizeof foreign) {
			fprintf(stderr, "bad PAYLOAD\n");
			return 2;
		}
		for (size_t i = 0; i < n / 2; i++) {
			unsigned byte;
			if (sscanf(hex + 2 * i, "%2x", &byte) != 1) {
				fprintf(stderr, "bad PAYLOAD\n");
				return 2;
			}
			foreign[i] = static_cast<uint8_t>(byte);
		}
		foreign_size = n / 2;
	}
	memset(&target, 0, sizeof target);
	target.sin_family = AF_INET;
	target.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
	if (inet_aton(argv[1], &target.sin_addr) == 0) {
		fprintf(stderr, "bad address %s\n", argv[1]);
		return 2;
	}
	long count = atol(argv[3]);
	double rate = atof(argv[4]);
	int senders = atoi(argv[5]);
	bool match = argc >= 7 && atoi(argv[6]) != 0;
	int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0) {
		perror("socket");
		return 1;
	}
	if (count < 1 || rate < 0 || senders < 1 || senders > max_senders) {
		fprintf(stderr, "bad COUNT, RATE or SENDERS\n");
		return 2;
	}
	static sender pool[max_senders];
	pthread_barrier_init(&start, nullptr, static_cast<unsigned>(senders));
	for (int i = 0; i < senders; i++) {
		pool[i].count = count / senders + (i < count % senders ? 1 : 0);
		pool[i].interval_ns = rate > 0 ? 1e9 * senders / rate : 0;
		pthread_create(&pool[i].thread, nullptr, send_share, &pool[i]);
	}
	long retries = 0;
	for (int i = 0; i < senders; i++) {
		pthread_join(pool[i].thread, nullptr);
		retries += pool[i].retries;
	}
	int64_t done = now_ns();
	int64_t sent_match = 0;
	if (match) {
		sent_match = now_ns();
		if (sendto(sock, matching, sizeof matching, 0, reinterpret_cast<sockaddr *>(&target),
			   sizeof target) < 0) {
			perror("sendto");
			return 1;
		}
	}
	printf("sent %ld retries %ld ns %lld\n", count, retries,
	       static_cast<long long>(done - started_ns.load()));
	if (match)
		printf("match %lld\n", static_cast<long long>(sent_match));
	return 0;
}
