/* Put before each libmodbus example built for the tests: its listen call becomes
 * kv_listen, which says where it listens, so that a server started on port 0
 * hands the port the system chose over to the test. */
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>

static int kv_listen(modbus_t* ctx, int backlog) {
  int s = modbus_tcp_listen(ctx, backlog);
  struct sockaddr_in bound;
  socklen_t len = sizeof bound;
  if (s != -1 && getsockname(s, (struct sockaddr*)&bound, &len) == 0) {
    printf("LISTENING %d\n", ntohs(bound.sin_port));
    fflush(stdout);
  }
  return s;
}
