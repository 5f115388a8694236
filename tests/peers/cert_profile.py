#!/usr/bin/python3
"""Describes certificates as read by python3-cryptography (an independent X.509 reader).

Usage: cert_profile.py CERT.pem [ISSUER.pem]; prints one "key=value" line per fact.
"""
import hashlib
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import NameOID


def load(path):
    with open(path, "rb") as f:
        return x509.load_pem_x509_certificate(f.read())


def spki_bits(cert):
    # SubjectPublicKeyInfo DER; for P-256 the BIT STRING is the uncompressed point.
    return cert.public_key().public_bytes(serialization.Encoding.X962,
                                          serialization.PublicFormat.UncompressedPoint)


def main():
    cert = load(sys.argv[1])
    issuer = load(sys.argv[2]) if len(sys.argv) > 2 else cert
    short = {NameOID.COUNTRY_NAME: "C", NameOID.STATE_OR_PROVINCE_NAME: "ST", NameOID.LOCALITY_NAME: "L",
             NameOID.ORGANIZATION_NAME: "O", NameOID.ORGANIZATIONAL_UNIT_NAME: "OU", NameOID.COMMON_NAME: "CN"}
    rdns = []
    for rdn in cert.subject.rdns:
        attrs = list(rdn)
        rdns.append("+".join(f"{short.get(a.oid, a.oid.dotted_string)}={a.value}:{a._type.name}" for a in attrs))
    print("subject=" + "/".join(rdns))
    print("issuer_is_signer_subject=" + str(cert.issuer.public_bytes() == issuer.subject.public_bytes()))
    print("version=" + cert.version.name)
    print("signature=" + cert.signature_algorithm_oid._name)
    print("serial_ok=" + str(0 < cert.serial_number < 2**63))
    print("validity=" + cert.not_valid_before.isoformat() + "/" + cert.not_valid_after.isoformat())
    names = {"authorityKeyIdentifier": "AKI", "subjectAltName": "SAN", "keyUsage": "KU",
             "extendedKeyUsage": "EKU", "nameConstraints": "NC", "subjectKeyIdentifier": "SKI",
             "basicConstraints": "BC"}
    print("extensions=" + ",".join(names.get(e.oid._name, e.oid.dotted_string) + ("!" if e.critical else "")
                                   for e in cert.extensions))
    ski = cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest
    print("ski_method1=" + str(ski == hashlib.sha256(spki_bits(cert)).digest()[:20]))
    try:
        aki = cert.extensions.get_extension_for_class(x509.AuthorityKeyIdentifier).value
        issuer_ski = issuer.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest
        print("aki=" + ("issuer_ski" if aki.key_identifier == issuer_ski else "other") +
              (" with_issuer_fields" if aki.authority_cert_issuer or aki.authority_cert_serial_number else ""))
    except x509.ExtensionNotFound:
        print("aki=none")
    bc = cert.extensions.get_extension_for_class(x509.BasicConstraints).value
    print(f"basic=ca:{bc.ca} pathlen:{bc.path_length}")
    ku = cert.extensions.get_extension_for_class(x509.KeyUsage).value
    uses = [n for n in ("digital_signature", "key_cert_sign", "crl_sign", "key_encipherment", "content_commitment",
                        "data_encipherment", "key_agreement") if getattr(ku, n)]
    print("key_usage=" + ",".join(uses))
    try:
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        print("san=" + ",".join(san.get_values_for_type(x509.DNSName)))
    except x509.ExtensionNotFound:
        print("san=none")
    try:
        eku = cert.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
        print("eku=" + ",".join(o.dotted_string for o in eku))
    except x509.ExtensionNotFound:
        print("eku=none")
    try:
        nc = cert.extensions.get_extension_for_class(x509.NameConstraints).value
        permitted = ",".join(str(n.value) for n in nc.permitted_subtrees or []) or "none"
        excluded = ",".join(f"{type(n).__name__}:{n.value}" for n in nc.excluded_subtrees or []) or "none"
        print(f"name_constraints=permitted:{permitted} excluded:{excluded}")
    except x509.ExtensionNotFound:
        print("name_constraints=none")


if __name__ == "__main__":
    main()
