/* A libmodbus client for the benchmarks.
 *   libmodbus-bench-client requests PORT N      N reads of 10 holding registers, one at a time
 *   libmodbus-bench-client cycle PORT N BLOCKS  N poll cycles of BLOCKS reads of 4 registers each,
 *                                               block b at register 9 b
 * Prints the elapsed seconds on one line. */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

static double now(void) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s requests|cycle PORT N [BLOCKS]\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[2]);
    long n = atol(argv[3]);
    int blocks = argc > 4 ? atoi(argv[4]) : 1;
    int cycle = strcmp(argv[1], "cycle") == 0;
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == NULL || modbus_connect(ctx) == -1) {
        fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
        return 1;
    }
    modbus_set_slave(ctx, 1);
    uint16_t regs[10];
    double t0 = now();
    for (long i = 0; i < n; ++i) {
        int count = cycle ? blocks : 1;
        for (int b = 0; b < count; ++b) {
            int qty = cycle ? 4 : 10;
            if (modbus_read_registers(ctx, cycle ? b * 9 : 0, qty, regs) != qty) {
                fprintf(stderr, "read: %s\n", modbus_strerror(errno));
                return 1;
            }
        }
    }
    printf("%.6f\n", now() - t0);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
