/* A libmodbus TCP server that reports the writes it receives, for the bridge road.
 * Listens on 127.0.0.1:$KV_MODBUS_PORT (0 or unset: a port the system picks) and
 * prints "LISTENING <port>" once it does; holding register r starts as 1000 + r.
 * It has 100 coils, or $KV_MODBUS_COILS: libmodbus refuses any address past them.
 * Prints "WRITE fc=F addr=A value=V" for every register or coil written, and
 * "CLOSED" when a client goes away; serves clients one after another until killed. */
#include <arpa/inet.h>
#include <errno.h>
#include <modbus.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  const char* port = getenv("KV_MODBUS_PORT");
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port ? atoi(port) : 0);
  const char* coils = getenv("KV_MODBUS_COILS");
  modbus_mapping_t* map = modbus_mapping_new(coils ? atoi(coils) : 100, 100, 100, 100);
  if (ctx == NULL || map == NULL) return 1;
  for (int r = 0; r < 100; ++r) map->tab_registers[r] = (uint16_t)(1000 + r);
  int listener = modbus_tcp_listen(ctx, 1);
  if (listener == -1) {
    fprintf(stderr, "listen: %s\n", modbus_strerror(errno));
    return 1;
  }
  struct sockaddr_in bound;
  socklen_t len = sizeof bound;
  if (getsockname(listener, (struct sockaddr*)&bound, &len) != 0) return 1;
  printf("LISTENING %d\n", ntohs(bound.sin_port));
  fflush(stdout);
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    if (modbus_tcp_accept(ctx, &listener) == -1) return 1;
    for (;;) {
      int rc = modbus_receive(ctx, query);
      if (rc == 0) continue;
      if (rc == -1) break;
      int h = modbus_get_header_length(ctx);
      int fc = query[h];
      int addr = query[h + 1] << 8 | query[h + 2];
      /* Addresses past the map were refused with an exception: nothing was written there. */
      if (modbus_reply(ctx, query, rc, map) == -1) break;
      if (fc == 6 && addr < 100) printf("WRITE fc=6 addr=%d value=%d\n", addr, map->tab_registers[addr]);
      if (fc == 16) {
        int n = query[h + 3] << 8 | query[h + 4];
        for (int i = 0; i < n && addr + i < 100; ++i)
          printf("WRITE fc=16 addr=%d value=%d\n", addr + i, map->tab_registers[addr + i]);
      }
      if (fc == 5 && addr < map->nb_bits) printf("WRITE fc=5 addr=%d value=%d\n", addr, map->tab_bits[addr]);
      if (fc == 15) {
        int n = query[h + 3] << 8 | query[h + 4];
        for (int i = 0; i < n && addr + n <= map->nb_bits; ++i)
          printf("WRITE fc=15 addr=%d value=%d\n", addr + i, map->tab_bits[addr + i]);
      }
      fflush(stdout);
    }
    printf("CLOSED\n");
    fflush(stdout);
    modbus_close(ctx);
  }
}
