/*
 * The network benchmark's link: a packet-level delay line between two
 * network namespaces.
 *
 * Started inside one namespace (the clients'), it opens a TUN device there
 * and another in the namespace named by --peer-netns (the server's), then
 * forwards every IP packet read from one device to the other after a fixed
 * one-way delay, optionally behind a serializer of a given rate with a
 * drop-tail queue. Whole packets are delayed, so TCP's handshake, slow start
 * and ACK clocking all see the round trip (twice --delay-us). The kernel in
 * use has no netem queueing discipline; TUN devices need nothing else.
 *
 * Both devices exist only while this process holds them: when it ends, for
 * whatever reason, the link is gone. It prints "ready" on standard output
 * once both devices are open; the caller gives them addresses and brings
 * them up. SIGTERM or SIGINT end it with a line of counters on standard
 * error.
 *
 * Model of one direction: a packet that arrives at time a starts to leave at
 * s = max(a, end of the previous packet); it occupies the link until
 * e = s + bits / rate, and is delivered at e + delay. A packet that would
 * find more than --queue-bytes still waiting before it is dropped, as a
 * router's full queue drops it. Without --rate-kbit, e = a. Delivery times
 * only grow, so each direction is a FIFO ring.
 *
 * Linux only; needs CAP_NET_ADMIN (and CAP_SYS_ADMIN for setns).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

enum {
    slot_bytes = 2048,  /* larger than the devices' MTU of 1500 */
    ring_slots = 16384, /* per direction: 32 MiB, touched only as used */
    read_burst = 256,   /* packets read from one device per round */
};

struct ring {
    unsigned char *data; /* ring_slots * slot_bytes */
    uint16_t len[ring_slots];
    int64_t due_ns[ring_slots];
    unsigned head, count;
    int64_t busy_until_ns; /* end of the serializer's current packet */
    uint64_t forwarded, dropped_full, dropped_queue, write_errors;
};

static volatile sig_atomic_t stop_requested;

static void on_stop(int sig) {
    (void)sig;
    stop_requested = 1;
}

static int64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int open_tun(const char *name) {
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "net_delay_line: /dev/net/tun: %s\n", strerror(errno));
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        fprintf(stderr, "net_delay_line: TUNSETIFF %s: %s\n", name, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

/* The TUN device belongs to the namespace the process is in when it is
 * created: enter the peer's, create it, come back. */
static int open_tun_in(const char *netns_path, const char *name) {
    int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int peer = open(netns_path, O_RDONLY | O_CLOEXEC);
    if (own < 0 || peer < 0) {
        fprintf(stderr, "net_delay_line: %s: %s\n", own < 0 ? "/proc/self/ns/net" : netns_path,
                strerror(errno));
        return -1;
    }
    if (setns(peer, CLONE_NEWNET) < 0) {
        fprintf(stderr, "net_delay_line: setns %s: %s\n", netns_path, strerror(errno));
        return -1;
    }
    int fd = open_tun(name);
    if (setns(own, CLONE_NEWNET) < 0) {
        fprintf(stderr, "net_delay_line: setns back: %s\n", strerror(errno));
        return -1;
    }
    close(own);
    close(peer);
    return fd;
}

static long parse_number(const char *text, const char *what) {
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0) {
        fprintf(stderr, "net_delay_line: %s: not a number: %s\n", what, text);
        exit(2);
    }
    return v;
}

/* Reads what one device has (at most read_burst packets) into the ring of
 * its direction, each stamped with its delivery time. */
static void take_in(int fd, struct ring *r, int64_t delay_ns, int64_t rate_bps,
                    int64_t queue_bytes) {
    for (int i = 0; i < read_burst; ++i) {
        unsigned char spare[slot_bytes];
        unsigned char *into =
            r->count < ring_slots
                ? r->data + (size_t)((r->head + r->count) % ring_slots) * slot_bytes
                : spare;
        ssize_t n = read(fd, into, slot_bytes);
        if (n <= 0)
            return; /* EAGAIN: drained; an error shows as no traffic */
        if (into == spare) {
            ++r->dropped_full;
            continue;
        }
        int64_t now = now_ns();
        int64_t leave = now;
        if (rate_bps > 0) {
            int64_t start = r->busy_until_ns > now ? r->busy_until_ns : now;
            int64_t waiting_bytes = (start - now) * rate_bps / 8000000000LL;
            if (waiting_bytes + n > queue_bytes) {
                ++r->dropped_queue;
                continue;
            }
            leave = start + (int64_t)n * 8000000000LL / rate_bps;
            r->busy_until_ns = leave;
        }
        unsigned slot = (r->head + r->count) % ring_slots;
        r->len[slot] = (uint16_t)n;
        r->due_ns[slot] = leave + delay_ns;
        ++r->count;
    }
}

/* Delivers every packet of the ring that is due; returns the next due time,
 * or -1 when the ring is empty. */
static int64_t deliver(int fd, struct ring *r) {
    int64_t now = now_ns();
    while (r->count > 0) {
        unsigned slot = r->head;
        if (r->due_ns[slot] > now)
            return r->due_ns[slot];
        if (write(fd, r->data + (size_t)slot * slot_bytes, r->len[slot]) < 0)
            ++r->write_errors;
        else
            ++r->forwarded;
        r->head = (r->head + 1) % ring_slots;
        --r->count;
    }
    return -1;
}

int main(int argc, char **argv) {
    const char *peer_netns = NULL, *tun_here = NULL, *tun_peer = NULL;
    int64_t delay_us = 0, rate_kbit = 0, queue_bytes = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--peer-netns") == 0)
            peer_netns = argv[i + 1];
        else if (strcmp(argv[i], "--tun-here") == 0)
            tun_here = argv[i + 1];
        else if (strcmp(argv[i], "--tun-peer") == 0)
            tun_peer = argv[i + 1];
        else if (strcmp(argv[i], "--delay-us") == 0)
            delay_us = parse_number(argv[i + 1], "--delay-us");
        else if (strcmp(argv[i], "--rate-kbit") == 0)
            rate_kbit = parse_number(argv[i + 1], "--rate-kbit");
        else if (strcmp(argv[i], "--queue-bytes") == 0)
            queue_bytes = parse_number(argv[i + 1], "--queue-bytes");
        else
            break;
    }
    if (argc % 2 == 0 || !peer_netns || !tun_here || !tun_peer) {
        fprintf(stderr, "usage: net_delay_line --peer-netns /run/netns/NAME --tun-here DEV "
                        "--tun-peer DEV --delay-us ONE_WAY_US [--rate-kbit K] "
                        "[--queue-bytes B]\n");
        return 2;
    }
    if (rate_kbit > 0 && queue_bytes == 0)
        queue_bytes = 256 * 1024;

    int here = open_tun(tun_here);
    int peer = here < 0 ? -1 : open_tun_in(peer_netns, tun_peer);
    if (here < 0 || peer < 0)
        return 1;

    /* Wake-ups at the delivery times, not up to 50 us after them; and ahead
     * of ordinary programs, so that a busy machine does not stall the link
     * (time the delay line waits for a CPU would be lost link time and
     * extra delay). Without the right it runs as an ordinary process. */
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    struct sched_param priority = {.sched_priority = 10};
    if (sched_setscheduler(0, SCHED_FIFO, &priority) < 0)
        fprintf(stderr,
                "net_delay_line: no real-time priority (%s): the link's timing may "
                "suffer from other load\n",
                strerror(errno));
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    static struct ring to_peer, to_here;
    to_peer.data = malloc((size_t)ring_slots * slot_bytes);
    to_here.data = malloc((size_t)ring_slots * slot_bytes);
    if (!to_peer.data || !to_here.data) {
        fprintf(stderr, "net_delay_line: out of memory\n");
        return 1;
    }
    const int64_t delay_ns = delay_us * 1000;
    const int64_t rate_bps = rate_kbit * 1000;

    printf("ready\n");
    fflush(stdout);

    while (!stop_requested) {
        int64_t a = deliver(peer, &to_peer);
        int64_t b = deliver(here, &to_here);
        int64_t next = a < 0 ? b : b < 0 ? a : (a < b ? a : b);
        struct timespec wait, *timeout = NULL;
        if (next >= 0) {
            int64_t left = next - now_ns();
            if (left < 0)
                left = 0;
            wait.tv_sec = left / 1000000000;
            wait.tv_nsec = left % 1000000000;
            timeout = &wait;
        }
        struct pollfd fds[2] = {{here, POLLIN, 0}, {peer, POLLIN, 0}};
        int ready = ppoll(fds, 2, timeout, NULL);
        if (ready < 0 && errno != EINTR) {
            fprintf(stderr, "net_delay_line: ppoll: %s\n", strerror(errno));
            return 1;
        }
        if (ready <= 0)
            continue;
        if (fds[0].revents & POLLIN)
            take_in(here, &to_peer, delay_ns, rate_bps, queue_bytes);
        if (fds[1].revents & POLLIN)
            take_in(peer, &to_here, delay_ns, rate_bps, queue_bytes);
        if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLHUP | POLLNVAL)) {
            fprintf(stderr, "net_delay_line: a device went away\n");
            return 1;
        }
    }
    fprintf(stderr,
            "net_delay_line: %s->%s %llu forwarded, %llu dropped (queue), %llu dropped (ring), "
            "%llu write errors; %s->%s %llu forwarded, %llu dropped (queue), %llu dropped "
            "(ring), %llu write errors\n",
            tun_here, tun_peer, (unsigned long long)to_peer.forwarded,
            (unsigned long long)to_peer.dropped_queue, (unsigned long long)to_peer.dropped_full,
            (unsigned long long)to_peer.write_errors, tun_peer, tun_here,
            (unsigned long long)to_here.forwarded, (unsigned long long)to_here.dropped_queue,
            (unsigned long long)to_here.dropped_full, (unsigned long long)to_here.write_errors);
    return 0;
}
