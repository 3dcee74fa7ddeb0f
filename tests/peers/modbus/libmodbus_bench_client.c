/* A libmodbus client for the benchmarks.
 *   libmodbus-bench-client requests PORT N      N reads of 10 holding registers, one at a time
 *   libmodbus-bench-client cycle PORT N BLOCKS  N poll cycles of BLOCKS reads of 4 registers each,
 *                                               block b at register 9 b
 * Prints the elapsed seconds and the median time of one request (or cycle) in
 * microseconds on one line. */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s requests|cycle PORT N [BLOCKS]\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[2]);
  long n = atol(argv[3]);
  int blocks = argc > 4 ? atoi(argv[4]) : 1;
  int cycle = strcmp(argv[1], "cycle") == 0;
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == NULL || modbus_connect(ctx) == -1) {
    fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
    return 1;
  }
  modbus_set_slave(ctx, 1);
  uint16_t regs[10];
  double* took = malloc(sizeof(double) * (size_t)(n > 0 ? n : 1));
  if (took == NULL) return 1;
  double t0 = now();
  for (long i = 0; i < n; ++i) {
    double start = now();
    int count = cycle ? blocks : 1;
    for (int b = 0; b < count; ++b) {
      int qty = cycle ? 4 : 10;
      if (modbus_read_registers(ctx, cycle ? b * 9 : 0, qty, regs) != qty) {
        fprintf(stderr, "read: %s\n", modbus_strerror(errno));
        return 1;
      }
    }
    took[i] = now() - start;
  }
  double elapsed = now() - t0;
  qsort(took, (size_t)n, sizeof(double), by_value);
  printf("%.6f %.1f\n", elapsed, n > 0 ? took[n / 2] * 1e6 : 0.0);
  free(took);
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
