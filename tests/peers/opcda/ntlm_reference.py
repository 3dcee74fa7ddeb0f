#!/usr/bin/python3
"""Independent NTLM computation with impacket for the OPC DA client's tests.

Reads one JSON object on stdin: the NEGOTIATE, CHALLENGE and AUTHENTICATE
messages our client built (hex), the credentials, and a list of hex messages
to sign. Parses the AUTHENTICATE with impacket, recomputes every derived value
from the credentials alone and prints them as JSON: the test compares them with
the client's own.
"""
import json
import sys

from Cryptodome.Cipher import ARC4
from impacket import ntlm


def per_code_point_upper(text):
    # Windows and Samba upper-case one code point at a time (no ß -> SS).
    return ''.join(c.upper() if len(c.upper()) == 1 else c for c in text)


def main():
    req = json.load(sys.stdin)
    negotiate = bytes.fromhex(req['negotiate'])
    challenge = bytes.fromhex(req['challenge'])
    auth_bytes = bytes.fromhex(req['authenticate'])
    user, password, domain = req['user'], req['password'], req['domain']

    chal = ntlm.NTLMAuthChallenge(challenge)
    auth = ntlm.NTLMAuthChallengeResponse()
    auth.fromString(auth_bytes)
    flags = auth['flags']
    server_challenge = chal['challenge']

    nt_hash = ntlm.compute_nthash(password)
    response_key = ntlm.hmac_md5(nt_hash, per_code_point_upper(user).encode('utf-16le') + domain.encode('utf-16le'))
    nt_response = auth['ntlm']
    lm_response = auth['lanman']
    temp = nt_response[16:]
    client_challenge = temp[16:24]
    nt_proof = ntlm.hmac_md5(response_key, server_challenge + temp)
    session_base = ntlm.hmac_md5(response_key, nt_proof)
    if flags & ntlm.NTLMSSP_NEGOTIATE_KEY_EXCH:
        exported = ARC4.new(session_base).decrypt(auth['session_key'])
    else:
        exported = session_base
    zero_mic = auth_bytes[:72] + b'\0' * 16 + auth_bytes[88:]
    mic = ntlm.hmac_md5(exported, negotiate + challenge + zero_mic)

    out = {
        'flags': flags,
        'user_field': auth['user_name'].decode('utf-16le'),
        'domain_field': auth['domain_name'].decode('utf-16le'),
        'ntowfv2': response_key.hex(),
        'nt_proof_ok': nt_proof == nt_response[:16],
        'lm_ok': lm_response == ntlm.hmac_md5(response_key, server_challenge + client_challenge) + client_challenge,
        'mic_ok': mic == auth_bytes[72:88],
        'exported_key': exported.hex(),
        'target_info': temp[28:-4].hex(),
    }
    client_sign = ntlm.SIGNKEY(flags, exported, 'Client')
    server_sign = ntlm.SIGNKEY(flags, exported, 'Server')
    client_seal = ntlm.SEALKEY(flags, exported, 'Client')
    server_seal = ntlm.SEALKEY(flags, exported, 'Server')
    out.update({k: v.hex() for k, v in (('client_sign', client_sign), ('server_sign', server_sign),
                                        ('client_seal', client_seal), ('server_seal', server_seal))})
    handle = ARC4.new(client_seal).encrypt
    sigs = []
    for seq, data in enumerate(req.get('sign', [])):
        sigs.append(ntlm.SIGN(flags, client_sign, bytes.fromhex(data), seq, handle).getData().hex())
    out['signatures'] = sigs
    json.dump(out, sys.stdout)


if __name__ == '__main__':
    main()
