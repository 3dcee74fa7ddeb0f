/* The physical limit of a request/reply exchange on loopback: blocking sockets,
 * one thread per side, a 12-byte request answered by a 29-byte reply (the sizes
 * of a Modbus TCP read of 10 registers).
 *   pingpong N CLIENTS   N exchanges per client, CLIENTS clients at once
 * Prints the requests per second of all clients together and the median time
 * of one exchange in microseconds. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long n_per_client;
static int port;
static double* took;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int full(int fd, char* buf, size_t len, int writing) {
  size_t done = 0;
  while (done < len) {
    ssize_t r = writing ? write(fd, buf + done, len - done) : read(fd, buf + done, len - done);
    if (r <= 0) return -1;
    done += (size_t)r;
  }
  return 0;
}

static void* serve(void* arg) {
  int fd = (int)(long)arg;
  char req[12], rep[29];
  memset(rep, 0, sizeof rep);
  while (full(fd, req, sizeof req, 0) == 0 && full(fd, rep, sizeof rep, 1) == 0) {
  }
  close(fd);
  return NULL;
}

static void* client(void* arg) {
  long index = (long)arg;
  int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr*)&at, sizeof at) != 0) exit(1);
  char req[12], rep[29];
  memset(req, 0, sizeof req);
  for (long i = 0; i < n_per_client; ++i) {
    double t = now();
    if (full(fd, req, sizeof req, 1) != 0 || full(fd, rep, sizeof rep, 0) != 0) exit(1);
    took[index * n_per_client + i] = now() - t;
  }
  close(fd);
  return NULL;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  n_per_client = argc > 1 ? atol(argv[1]) : 100000;
  int clients = argc > 2 ? atoi(argv[2]) : 1;
  took = malloc(sizeof(double) * (size_t)(n_per_client * clients));
  int listener = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = 0};
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (bind(listener, (struct sockaddr*)&at, sizeof at) != 0 || listen(listener, 64) != 0) return 1;
  getsockname(listener, (struct sockaddr*)&at, &len);
  port = ntohs(at.sin_port);
  pthread_t threads[256];
  for (long c = 0; c < clients; ++c) pthread_create(&threads[c], NULL, client, (void*)c);
  double t0 = now();
  for (int c = 0; c < clients; ++c) {
    int fd = accept(listener, NULL, NULL);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pthread_t t;
    pthread_create(&t, NULL, serve, (void*)(long)fd);
    pthread_detach(t);
  }
  for (int c = 0; c < clients; ++c) pthread_join(threads[c], NULL);
  double elapsed = now() - t0;
  long total = n_per_client * clients;
  qsort(took, (size_t)total, sizeof(double), by_value);
  printf("%.0f %.1f\n", total / elapsed, took[total / 2] * 1e6);
  return 0;
}
