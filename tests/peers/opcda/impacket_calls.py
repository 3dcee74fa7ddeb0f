#!/usr/bin/python3
"""impacket's DCE/RPC client as the bench peer: binds to srvsvc over
ncacn_ip_tcp with NTLM at packet integrity and times N NetrShareEnum calls.

usage: impacket_calls.py PORT USER PASSWORD DOMAIN N  -> prints the seconds taken
"""
import sys
import time

from impacket.dcerpc.v5 import srvs, transport
from impacket.dcerpc.v5.rpcrt import RPC_C_AUTHN_LEVEL_PKT_INTEGRITY

port, user, password, domain, n = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
t = transport.DCERPCTransportFactory('ncacn_ip_tcp:127.0.0.1[%s]' % port)
t.set_credentials(user, password, domain)
dce = t.get_dce_rpc()
dce.set_auth_level(RPC_C_AUTHN_LEVEL_PKT_INTEGRITY)
dce.connect()
dce.bind(srvs.MSRPC_UUID_SRVS)
start = time.monotonic()
for _ in range(n):
    srvs.hNetrShareEnum(dce, 1)
print('%.6f' % (time.monotonic() - start))
