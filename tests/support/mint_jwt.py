#!/usr/bin/python3
"""Mints JSON Web Tokens with PyJWT for the tests.

Reads a JSON array of {"alg": ..., "key": ..., "claims": {...}} from the file
named by the first argument and prints one token per line. "RS256" tokens are
signed with a fresh RSA key; "none" tokens carry no signature.
"""
import json
import sys

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        specs = json.load(f)
    rsa_key = None
    for spec in specs:
        alg = spec["alg"]
        key = spec.get("key", "")
        if alg.startswith("RS"):
            if rsa_key is None:
                rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            key = rsa_key
        elif alg == "none":
            key = None
        print(jwt.encode(spec["claims"], key, algorithm=alg))


if __name__ == "__main__":
    main()
