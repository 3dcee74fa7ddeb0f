/* Well-behaved Modbus clients for the soak: CLIENTS threads, each with its own
 * libmodbus connection, read 10 holding registers from address 0 at RATE
 * requests a second for SECONDS.
 *
 *   soak_modbus_client PORT CLIENTS RATE SECONDS
 *
 * Prints "ready" once every client is connected, then once a second a JSON line
 * {"n": requests, "e": errors, "msg": "first error", "h": {"bucket": count}}
 * where a latency of u microseconds falls in bucket round(50 * log10(u)). */
#include <errno.h>
#include <math.h>
#include <modbus.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Bucket numbers grow by 50 for each factor of ten, so neighbours lie about 4.7 percent apart and
   500 of them reach close to 10^10 microseconds. */
#define BUCKETS 500

/* Guards the counters, the histogram, first_error and connected. The settings and t_end need no
   lock because main writes them before it starts the threads. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long requests, errors;
static long hist[BUCKETS];
static char first_error[256];
static int port, rate, seconds, connected;
static double t_end;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void sleep_until(double t) {
  double left = t - now();
  if (left <= 0) return;
  struct timespec ts = {(time_t)left, (long)((left - (time_t)left) * 1e9)};
  nanosleep(&ts, NULL);
}

static void record_error(const char *what) {
  pthread_mutex_lock(&lock);
  errors++;
  /* Keeps the earliest message until report() clears it; later errors in the same interval only
     raise the count. */
  if (!first_error[0]) snprintf(first_error, sizeof first_error, "%s: %s", what, modbus_strerror(errno));
  pthread_mutex_unlock(&lock);
}

static modbus_t *open_link(void) {
  modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
  if (!ctx) return NULL;
  /* Five seconds and no microseconds. It bounds how long a silent server can hold a client, and so
     how far past t_end main may wait in its joins. */
  modbus_set_response_timeout(ctx, 5, 0);
  if (modbus_connect(ctx) != 0) {
    modbus_free(ctx);
    return NULL;
  }
  return ctx;
}

static void *client(void *arg) {
  (void)arg;
  modbus_t *ctx = open_link();
  if (!ctx) record_error("connect");
  pthread_mutex_lock(&lock);
  /* Counted after a failed connect too, because main waits until the count equals the number of
     clients. */
  connected++;
  pthread_mutex_unlock(&lock);
  uint16_t regs[10];
  double interval = 1.0 / rate, next = now();
  while (now() < t_end) {
    if (!ctx) {
      sleep_until(now() + 0.2);
      if (!(ctx = open_link())) {
        record_error("reconnect");
        continue;
      }
    }
    double t0 = now();
    int rc = modbus_read_registers(ctx, 0, 10, regs);
    double us = (now() - t0) * 1e6;
    if (rc != 10) {
      /* A failed read adds to errors but not to requests or the histogram. The connection is
         dropped, and the next pass opens a new one after a 0.2 s pause. */
      record_error("read of 10 holding registers");
      modbus_close(ctx);
      modbus_free(ctx);
      ctx = NULL;
      continue;
    }
    /* 250 microseconds gives 50 * 2.398 = 119.9, so bucket 120. Raising values below 1 to 1 keeps
       the logarithm, and with it the index, from going negative. */
    int b = (int)lround(50 * log10(us < 1 ? 1 : us));
    if (b >= BUCKETS) b = BUCKETS - 1;
    pthread_mutex_lock(&lock);
    requests++;
    hist[b]++;
    pthread_mutex_unlock(&lock);
    next += interval;
    /* After a slow reply the schedule restarts from now, so missed slots are not made up in a
       burst. */
    if (next < now()) next = now();
    sleep_until(next);
  }
  if (ctx) {
    modbus_close(ctx);
    modbus_free(ctx);
  }
  return NULL;
}

static void report(void) {
  /* Printing and zeroing under one lock puts each request in exactly one line. */
  pthread_mutex_lock(&lock);
  printf("{\"n\":%ld,\"e\":%ld,\"msg\":\"%s\",\"h\":{", requests, errors, first_error);
  int first = 1;
  for (int b = 0; b < BUCKETS; b++)
    if (hist[b]) {
      printf("%s\"%d\":%ld", first ? "" : ",", b, hist[b]);
      first = 0;
      hist[b] = 0;
    }
  printf("}}\n");
  fflush(stdout);
  requests = errors = 0;
  first_error[0] = 0;
  pthread_mutex_unlock(&lock);
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s PORT CLIENTS RATE SECONDS\n", argv[0]);
    return 2;
  }
  port = atoi(argv[1]);
  int clients = atoi(argv[2]);
  rate = atoi(argv[3]);
  seconds = atoi(argv[4]);
  if (clients < 1 || clients > 64 || rate < 1) return 2;
  /* Set before the threads start, so time spent connecting counts against the run. */
  t_end = now() + seconds;
  pthread_t threads[64];
  for (int i = 0; i < clients; i++) pthread_create(&threads[i], NULL, client, NULL);
  for (;;) {
    pthread_mutex_lock(&lock);
    int all = connected == clients;
    pthread_mutex_unlock(&lock);
    if (all) break;
    sleep_until(now() + 0.01);
  }
  printf("ready\n");
  fflush(stdout);
  double tick = now() + 1;
  while (tick <= t_end) {
    sleep_until(tick);
    report();
    tick += 1;
  }
  for (int i = 0; i < clients; i++) pthread_join(threads[i], NULL);
  /* Reports what finished after the last tick, once the joins guarantee that no client is still
     counting. */
  report();
  return 0;
}
