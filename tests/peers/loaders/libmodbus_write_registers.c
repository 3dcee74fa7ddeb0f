/* A libmodbus client that writes holding registers of unit 1, then reads them
 * back and prints them on one line.
 *   libmodbus-write-registers PORT ADDRESS VALUE...
 * Each VALUE is one 16-bit register; the registers are written with one write
 * multiple registers request (function 16). */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s PORT ADDRESS VALUE...\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[1]);
  int address = atoi(argv[2]);
  int count = argc - 3;
  if (count > 123) return 2;
  uint16_t regs[123], back[123];
  for (int i = 0; i < count; ++i) regs[i] = (uint16_t)strtoul(argv[3 + i], NULL, 0);
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == NULL || modbus_connect(ctx) == -1) {
    fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
    return 1;
  }
  modbus_set_slave(ctx, 1);
  if (modbus_write_registers(ctx, address, count, regs) != count) {
    fprintf(stderr, "write: %s\n", modbus_strerror(errno));
    return 1;
  }
  if (modbus_read_registers(ctx, address, count, back) != count) {
    fprintf(stderr, "read: %s\n", modbus_strerror(errno));
    return 1;
  }
  for (int i = 0; i < count; ++i) printf(i ? " %u" : "%u", back[i]);
  printf("\n");
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
