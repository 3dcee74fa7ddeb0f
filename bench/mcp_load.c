/* The load of the MCP bench: N clients, each on one keep-alive HTTP connection,
 * send the same tools/call read_variable request one at a time for a few seconds
 * and count the answers. Written in plain C so that the client costs the same
 * against every server; it reads answers framed by Content-Length or chunked.
 *
 * usage: mcp_load PORT CLIENTS SECONDS VARIABLE
 * prints "<requests per second> <answers>"; exits 1 when an answer is not a
 * 200 carrying the variable's read_variable payload. */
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

static int port;
static double seconds;
static char request[1024];
static size_t request_len;
static char expect[128];

struct worker {
  pthread_t thread;
  long answers;
  int failed;
};

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* A buffered reader over one socket. */
struct reader {
  int fd;
  char buf[65536];
  size_t begin, end;
};

static int fill(struct reader* r) {
  if (r->begin == r->end) r->begin = r->end = 0;
  if (r->end == sizeof r->buf) {
    memmove(r->buf, r->buf + r->begin, r->end - r->begin);
    r->end -= r->begin;
    r->begin = 0;
  }
  ssize_t n = read(r->fd, r->buf + r->end, sizeof r->buf - r->end);
  if (n <= 0) return 0;
  r->end += (size_t)n;
  return 1;
}

/* The next line without CR LF into `out`; 0 on end of stream. */
static int line(struct reader* r, char* out, size_t cap) {
  for (;;) {
    char* lf = memchr(r->buf + r->begin, '\n', r->end - r->begin);
    if (lf) {
      size_t len = (size_t)(lf - (r->buf + r->begin));
      size_t keep = len > 0 && r->buf[r->begin + len - 1] == '\r' ? len - 1 : len;
      if (keep >= cap) keep = cap - 1;
      memcpy(out, r->buf + r->begin, keep);
      out[keep] = 0;
      r->begin += len + 1;
      return 1;
    }
    if (!fill(r)) return 0;
  }
}

static int bytes(struct reader* r, char* out, size_t n, size_t cap, size_t* used) {
  while (n > 0) {
    if (r->begin == r->end && !fill(r)) return 0;
    size_t take = r->end - r->begin < n ? r->end - r->begin : n;
    if (*used + take < cap) {
      memcpy(out + *used, r->buf + r->begin, take);
      *used += take;
    }
    r->begin += take;
    n -= take;
  }
  return 1;
}

/* One answer: status 200 and a body that holds `expect`. */
static int answer(struct reader* r) {
  char text[8192], body[8192];
  size_t used = 0;
  long length = -1;
  int chunked = 0;
  if (!line(r, text, sizeof text) || strncmp(text, "HTTP/1.1 200", 12) != 0) return 0;
  for (;;) {
    if (!line(r, text, sizeof text)) return 0;
    if (!text[0]) break;
    if (!strncasecmp(text, "content-length:", 15)) length = atol(text + 15);
    if (!strncasecmp(text, "transfer-encoding:", 18) && strstr(text, "chunked")) chunked = 1;
  }
  if (chunked) {
    for (;;) {
      if (!line(r, text, sizeof text)) return 0;
      long size = strtol(text, NULL, 16);
      if (size == 0) {
        if (!line(r, text, sizeof text)) return 0;
        break;
      }
      if (!bytes(r, body, (size_t)size, sizeof body - 1, &used) || !line(r, text, sizeof text)) return 0;
    }
  } else if (length < 0 || !bytes(r, body, (size_t)length, sizeof body - 1, &used)) {
    return 0;
  }
  body[used] = 0;
  return strstr(body, expect) != NULL;
}

static void* run(void* arg) {
  struct worker* w = arg;
  struct reader* r = calloc(1, sizeof *r);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    w->failed = 1;
    return NULL;
  }
  r->fd = fd;
  double end = now() + seconds;
  while (now() < end) {
    if (write(fd, request, request_len) != (ssize_t)request_len || !answer(r)) {
      w->failed = 1;
      break;
    }
    w->answers++;
  }
  close(fd);
  free(r);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: mcp_load PORT CLIENTS SECONDS VARIABLE\n");
    return 2;
  }
  port = atoi(argv[1]);
  int clients = atoi(argv[2]);
  seconds = atof(argv[3]);
  char body[512];
  int body_len = snprintf(body, sizeof body,
                          "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"read_"
                          "variable\",\"arguments\":{\"name\":\"%s\"}}}",
                          argv[4]);
  request_len = (size_t)snprintf(request, sizeof request,
                                 "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                                 "Accept: application/json, text/event-stream\r\nContent-Length: %d\r\n\r\n%s",
                                 port, body_len, body);
  snprintf(expect, sizeof expect, "\\\"name\\\":\\\"%s\\\"", argv[4]);
  struct worker* workers = calloc((size_t)clients, sizeof *workers);
  double t0 = now();
  for (int i = 0; i < clients; i++) pthread_create(&workers[i].thread, NULL, run, &workers[i]);
  long total = 0;
  int failed = 0;
  for (int i = 0; i < clients; i++) {
    pthread_join(workers[i].thread, NULL);
    total += workers[i].answers;
    failed |= workers[i].failed;
  }
  double elapsed = now() - t0;
  printf("%.0f %ld\n", total / elapsed, total);
  return failed ? 1 : 0;
}
