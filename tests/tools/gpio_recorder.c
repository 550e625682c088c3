/*
 * Records what a program writes into the FIFOs of a simulated sysfs GPIO tree.
 *
 *   gpio_recorder ROOT REL...
 *
 * Every REL below ROOT that is a FIFO gets a reader thread that holds the
 * FIFO open for reading, and one writer end of its own, for its whole life:
 * the program's opens then never block and its writes never meet a closed
 * reader. One inotify queue on the directories gives the order of the
 * program's closes across all files, stamped with CLOCK_MONOTONIC as soon as
 * the kernel queues them. On standard output, one line per event:
 *
 *   R                      ready: every FIFO is held open
 *   D <ns> <rel> <hex>     bytes read from a FIFO
 *   C <ns> <rel>           a writer closed <rel>
 *
 * It runs until standard input reaches end of file.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define MAX_FILES 64

static pthread_mutex_t out_lock = PTHREAD_MUTEX_INITIALIZER;
static const char *root;

struct fifo {
	const char *rel;
	int fd;
};

static long long now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void *read_fifo(void *arg)
{
	struct fifo *f = arg;
	unsigned char buf[4096];
	for (;;) {
		ssize_t n = read(f->fd, buf, sizeof buf);
		long long t = now_ns();
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return NULL;
		pthread_mutex_lock(&out_lock);
		printf("D %lld %s ", t, f->rel);
		for (ssize_t i = 0; i < n; i++)
			printf("%02x", buf[i]);
		printf("\n");
		fflush(stdout);
		pthread_mutex_unlock(&out_lock);
	}
}

static struct {
	int wd;
	char rel[PATH_MAX];
} watches[MAX_FILES];
static int nwatches;

static const char *watch_dir(int wd)
{
	for (int i = 0; i < nwatches; i++)
		if (watches[i].wd == wd)
			return watches[i].rel;
	return "?";
}

static void *watch(void *arg)
{
	int fd = *(int *)arg;
	char buf[65536] __attribute__((aligned(__alignof__(struct inotify_event))));
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		long long t = now_ns();
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return NULL;
		pthread_mutex_lock(&out_lock);
		for (char *p = buf; p < buf + n;) {
			struct inotify_event *ev = (struct inotify_event *)p;
			if (ev->mask & IN_CLOSE_WRITE) {
				const char *d = watch_dir(ev->wd);
				printf("C %lld %s%s%s\n", t, d, *d ? "/" : "", ev->name);
			}
			p += sizeof *ev + ev->len;
		}
		fflush(stdout);
		pthread_mutex_unlock(&out_lock);
	}
}

static void add_watch(int in, const char *rel_dir)
{
	for (int i = 0; i < nwatches; i++)
		if (strcmp(watches[i].rel, rel_dir) == 0)
			return;
	char path[PATH_MAX];
	snprintf(path, sizeof path, "%s/%s", root, rel_dir);
	/* IN_OPEN only keeps inotify from merging two closes of one file in a row. */
	int wd = inotify_add_watch(in, path, IN_CLOSE_WRITE | IN_OPEN);
	if (wd < 0) {
		perror(path);
		exit(1);
	}
	watches[nwatches].wd = wd;
	snprintf(watches[nwatches].rel, PATH_MAX, "%s", rel_dir);
	nwatches++;
}

int main(int argc, char **argv)
{
	if (argc < 2 || argc - 2 > MAX_FILES) {
		fprintf(stderr, "usage: %s ROOT REL...\n", argv[0]);
		return 2;
	}
	root = argv[1];
	int in = inotify_init1(IN_CLOEXEC);
	if (in < 0) {
		perror("inotify_init1");
		return 1;
	}
	static struct fifo fifos[MAX_FILES];
	pthread_t threads[MAX_FILES + 1];
	int nthreads = 0;
	add_watch(in, "");
	for (int i = 2; i < argc; i++) {
		const char *rel = argv[i];
		char dir[PATH_MAX];
		snprintf(dir, sizeof dir, "%s", rel);
		char *slash = strrchr(dir, '/');
		if (slash)
			*slash = '\0';
		else
			dir[0] = '\0';
		add_watch(in, dir);

		char path[PATH_MAX];
		struct stat st;
		snprintf(path, sizeof path, "%s/%s", root, rel);
		if (stat(path, &st) != 0 || !S_ISFIFO(st.st_mode))
			continue;
		int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0 || open(path, O_WRONLY | O_CLOEXEC) < 0) {
			perror(path);
			return 1;
		}
		fcntl(fd, F_SETFL, 0);
		fifos[nthreads].rel = rel;
		fifos[nthreads].fd = fd;
		pthread_create(&threads[nthreads], NULL, read_fifo, &fifos[nthreads]);
		nthreads++;
	}
	pthread_t watcher;
	pthread_create(&watcher, NULL, watch, &in);
	pthread_mutex_lock(&out_lock);
	printf("R\n");
	fflush(stdout);
	pthread_mutex_unlock(&out_lock);

	char c;
	while (read(0, &c, 1) > 0) {
	}
	return 0;
}
