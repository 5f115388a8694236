/*
 * Builds and signs X.509 certificates through OpenSSL, converts keys and certificates to and from
 * DER, and derives key identifiers. Issuing fills a blank certificate with version, serial, names,
 * validity and public key, has a helper append the extensions the profile asks for, and signs
 * last, because the signature covers everything set before it. OpenSSL objects sit in owning
 * pointers, so an early return releases them, and a raw pointer appears mainly where ownership
 * passes into a parent structure. Failures usually carry the text of OpenSSL's per-thread error
 * queue, which is emptied on the way so that old entries do not show up in a later message.
 */
#include "platform/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

namespace tarvion::x509 {
namespace {

// The free function is a template argument, not a stored pointer, so the deleter has no state and
// each distinct function gives a distinct owning type.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using NamePtr = Owned<X509_NAME, X509_NAME_free>;
using Asn1TimePtr = Owned<ASN1_TIME, ASN1_TIME_free>;
using OctetPtr = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using BitStringPtr = Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using AkidPtr = Owned<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using GeneralNamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using BasicPtr = Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using NameConstraintsPtr = Owned<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>;
using P8Ptr = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using CtxPtr = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// Frees the stack together with the object identifiers in it; wrapped in a function because
// Deleter needs something callable with the pointer alone.
void free_eku(EXTENDED_KEY_USAGE* eku) { sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free); }
using EkuPtr = Owned<EXTENDED_KEY_USAGE, free_eku>;

// Call this right after the OpenSSL call that failed: it drains the queue, and `what` is used only
// when OpenSSL left no entry.
Report openssl_report(std::string_view what) { return Report(take_openssl_errors(what)); }

// A GENERAL_NAME of `type` (GEN_DNS: IA5String, GEN_IPADD: OCTET STRING) holding `bytes`.
GENERAL_NAME* general_name(int type, std::string_view bytes) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_STRING* value = ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
  // ASN1_STRING_set copies the bytes, so the caller's buffer need not outlive this call. Both
  // allocations are checked here together, and the free functions accept null, so one branch
  // cleans up whichever of the two exists.
  if (gn == nullptr || value == nullptr || ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_STRING_free(value);
    return nullptr;
  }
  // The set0 call hands `value` over to `gn`; from here on freeing `gn` frees both, and `value`
  // must not be freed separately.
  GENERAL_NAME_set0_value(gn, type, value);
  return gn;
}

GENERAL_NAME* dns_general_name(const std::string& dns) { return general_name(GEN_DNS, dns); }

GENERAL_NAME* ip_general_name(const Bytes& address_and_mask) {
  return general_name(
      GEN_IPADD, std::string_view(reinterpret_cast<const char*>(address_and_mask.data()), address_and_mask.size()));
}

// Encodes `value` into a new extension, so the caller still owns and frees `value`. The append
// flag adds at the end without looking for an existing extension of the same kind, which means the
// order of calls is the order in the certificate and a second call with one nid would produce a
// duplicate.
bool add_ext(X509* cert, int nid, void* value, bool critical) {
  return X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_APPEND) == 1;
}

// Stops at the first failure, leaving the certificate with the extensions added so far; issue()
// then discards it. `subject_key` is needed only for the subject key identifier.
Status add_extensions(X509* cert, const Profile& p, EVP_PKEY* subject_key) {
  if (p.authority_key_id) {
    AkidPtr akid(AUTHORITY_KEYID_new());
    OctetPtr id(ASN1_OCTET_STRING_new());
    if (!akid || !id ||
        ASN1_OCTET_STRING_set(id.get(), p.authority_key_id->data(), static_cast<int>(p.authority_key_id->size())) != 1)
      return fail(openssl_report("cannot build the authority key identifier"));
    // The structure frees its keyid itself, so the owning pointer has to let go here or the string
    // would be freed twice.
    akid->keyid = id.release();
    if (!add_ext(cert, NID_authority_key_identifier, akid.get(), false))
      return fail(openssl_report("cannot add the authority key identifier"));
  }
  if (!p.dns_names.empty()) {
    GeneralNamesPtr names(GENERAL_NAMES_new());
    if (!names) return fail(openssl_report("cannot build the subject alternative names"));
    for (const auto& dns : p.dns_names) {
      GENERAL_NAME* gn = dns_general_name(dns);
      if (gn == nullptr || sk_GENERAL_NAME_push(names.get(), gn) == 0) {
        // A name that was not pushed still belongs to this function; those pushed earlier are
        // freed with `names`.
        GENERAL_NAME_free(gn);
        return fail(openssl_report("cannot build the subject alternative names"));
      }
    }
    if (!add_ext(cert, NID_subject_alt_name, names.get(), false))
      return fail(openssl_report("cannot add the subject alternative names"));
  }
  if (p.key_usage != 0) {
    BitStringPtr bits(ASN1_BIT_STRING_new());
    if (!bits) return fail(openssl_report("cannot build the key usage"));
    // Key usage defines bits 0 to 8, and ASN.1 counts bit 0 as the top bit of the first byte. With
    // kKeyCertSign | kCrlSign (0x60), bits 5 and 6 are set, giving the content byte 0x06 and not
    // 0x60.
    for (int bit = 0; bit < 9; ++bit) {
      if ((p.key_usage & (1u << bit)) != 0 && ASN1_BIT_STRING_set_bit(bits.get(), bit, 1) != 1)
        return fail(openssl_report("cannot build the key usage"));
    }
    if (!add_ext(cert, NID_key_usage, bits.get(), true)) return fail(openssl_report("cannot add the key usage"));
  }
  if (p.server_auth) {
    EkuPtr eku(sk_ASN1_OBJECT_new_null());
    ASN1_OBJECT* oid = OBJ_nid2obj(NID_server_auth);
    if (!eku || oid == nullptr || sk_ASN1_OBJECT_push(eku.get(), OBJ_dup(oid)) == 0)
      return fail(openssl_report("cannot build the extended key usage"));
    if (!add_ext(cert, NID_ext_key_usage, eku.get(), false))
      return fail(openssl_report("cannot add the extended key usage"));
  }
  if (p.permitted_dns_subtree || !p.excluded_ip_subtrees.empty()) {
    NameConstraintsPtr nc(NAME_CONSTRAINTS_new());
    if (!nc) return fail(openssl_report("cannot build the name constraints"));
    // Takes `gn` (freed on failure) into a new subtree at the end of `*list`.
    auto append = [](STACK_OF(GENERAL_SUBTREE) * *list, GENERAL_NAME * gn) {
      GENERAL_SUBTREE* subtree = gn != nullptr ? GENERAL_SUBTREE_new() : nullptr;
      if (subtree == nullptr) {
        GENERAL_NAME_free(gn);
        return false;
      }
      // GENERAL_SUBTREE_new already allocates an empty base name, which would leak if the pointer
      // were simply overwritten.
      GENERAL_NAME_free(subtree->base);
      subtree->base = gn;
      // Both subtree lists are optional and start out null, so the list is created on its first
      // entry; a kind with no entries stays out of the encoding.
      if (*list == nullptr) *list = sk_GENERAL_SUBTREE_new_null();
      if (*list == nullptr || sk_GENERAL_SUBTREE_push(*list, subtree) == 0) {
        // The subtree owns `gn` by now, so this one call frees both.
        GENERAL_SUBTREE_free(subtree);
        return false;
      }
      return true;
    };
    if (p.permitted_dns_subtree && !append(&nc->permittedSubtrees, dns_general_name(*p.permitted_dns_subtree)))
      return fail(openssl_report("cannot build the name constraints"));
    for (const auto& range : p.excluded_ip_subtrees) {
      if (!append(&nc->excludedSubtrees, ip_general_name(range)))
        return fail(openssl_report("cannot build the name constraints"));
    }
    if (!add_ext(cert, NID_name_constraints, nc.get(), true))
      return fail(openssl_report("cannot add the name constraints"));
  }
  {
    TRY(auto ski, key_identifier(subject_key));
    OctetPtr id(ASN1_OCTET_STRING_new());
    if (!id || ASN1_OCTET_STRING_set(id.get(), ski.data(), static_cast<int>(ski.size())) != 1)
      return fail(openssl_report("cannot build the subject key identifier"));
    if (!add_ext(cert, NID_subject_key_identifier, id.get(), false))
      return fail(openssl_report("cannot add the subject key identifier"));
  }
  {
    BasicPtr bc(BASIC_CONSTRAINTS_new());
    if (!bc) return fail(openssl_report("cannot build the basic constraints"));
    // DER writes a true BOOLEAN as 0xFF. False is the default and is left out, so a certificate
    // that is not a CA and has no path length gets an empty sequence.
    bc->ca = p.ca ? 0xff : 0;
    // Tests for presence, not for a nonzero value: a path length of 0 is written and means that no
    // further intermediate CA may follow.
    if (p.path_length) {
      bc->pathlen = ASN1_INTEGER_new();
      if (bc->pathlen == nullptr || ASN1_INTEGER_set(bc->pathlen, *p.path_length) != 1)
        return fail(openssl_report("cannot build the basic constraints"));
    }
    if (!add_ext(cert, NID_basic_constraints, bc.get(), true))
      return fail(openssl_report("cannot add the basic constraints"));
  }
  return {};
}

}  // namespace

std::string take_openssl_errors(std::string_view fallback) {
  std::string out;
  // ERR_get_error removes the oldest entry on each call and returns 0 once the queue is empty, so
  // the texts come out in the order they were raised.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

Result<Key> generate_p256_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_report("EC key generation failed"));
  return key;
}

Result<Bytes> private_key_to_pkcs8(EVP_PKEY* key) {
  P8Ptr p8(EVP_PKEY2PKCS8(key));
  if (!p8) return fail(openssl_report("cannot encode the key as PKCS #8"));
  // A null output pointer makes OpenSSL allocate the buffer, which must then be released here.
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (len <= 0) return fail(openssl_report("cannot encode the key as PKCS #8"));
  Bytes out(der, der + len);
  // Wipes the buffer before freeing it, since it holds the private key in the clear; the returned
  // copy is the caller's to protect.
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

Result<Key> p256_key_from_pkcs8(ByteView der) {
  const unsigned char* p = der.data();
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // The decoder moves `p` past what it consumed, so anything short of the end means trailing
  // bytes. In that case OpenSSL may have queued nothing and the fallback text is reported.
  if (!p8 || p != der.data() + der.size()) return fail(openssl_report("not a PKCS #8 private key"));
  Key key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return fail(openssl_report("unreadable PKCS #8 private key"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    ERR_clear_error();
    return fail("the private key is not an EC key");
  }
  char curve[64] = {};
  std::size_t curve_len = 0;
  // "prime256v1" is OpenSSL's name for P-256. A key whose group has no readable name is refused as
  // well.
  if (EVP_PKEY_get_utf8_string_param(key.get(), "group", curve, sizeof curve, &curve_len) != 1 ||
      std::string_view(curve, curve_len) != "prime256v1") {
    ERR_clear_error();
    return fail("the private key is not on the P-256 curve");
  }
  return key;
}

Result<Bytes> certificate_to_der(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return fail(openssl_report("cannot encode the certificate"));
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

Result<Cert> certificate_from_der(ByteView der) {
  const unsigned char* p = der.data();
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail(openssl_report("not a DER certificate"));
  // OpenSSL accepts trailing bytes silently, so this check has its own message and does not
  // consult the error queue.
  if (p != der.data() + der.size()) return fail("bytes after the DER certificate");
  return cert;
}

Result<Bytes> key_identifier(EVP_PKEY* key) {
  X509_PUBKEY* pub = nullptr;
  if (X509_PUBKEY_set(&pub, key) != 1) return fail(openssl_report("cannot read the public key"));
  const unsigned char* bits = nullptr;
  int bits_len = 0;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &bits_len, nullptr, pub) != 1) {
    X509_PUBKEY_free(pub);
    return fail(openssl_report("cannot read the public key"));
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes only the content of the bit string, without its tag, length or unused-bits byte; for an
  // uncompressed P-256 point that is 65 bytes. `bits` points into `pub`, so the hash must come
  // before the free. Of the 32 digest bytes the first 20 are kept, which is 160 bits.
  SHA256(bits, static_cast<std::size_t>(bits_len), digest);
  X509_PUBKEY_free(pub);
  return Bytes(digest, digest + 20);
}

tl::expected<Cert, BuildError> issue(const Profile& p, EVP_PKEY* subject_key, const X509_NAME* issuer,
                                     EVP_PKEY* signer_key) {
  // Everything before the signature reports through this helper, so Stage::sign can come only from
  // X509_sign.
  auto build_error = [](Report r) { return tl::unexpected(BuildError{BuildError::Stage::build, std::move(r)}); };
  Cert cert(X509_new());
  if (!cert) return build_error(openssl_report("cannot allocate a certificate"));
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return build_error(openssl_report("cannot set the version"));
  if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), p.serial) != 1)
    return build_error(openssl_report("cannot set the serial number"));

  NamePtr subject(X509_NAME_new());
  if (!subject) return build_error(openssl_report("cannot allocate a name"));
  for (const auto& [nid, value] : p.subject) {
    // A plain string type (not an MBSTRING_ flag) stores the bytes with exactly that type,
    // so the country, too, is a UTF8String.
    if (X509_NAME_add_entry_by_NID(subject.get(), nid, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()),
                                   -1, 0) != 1)
      return build_error(openssl_report("cannot set a name attribute"));
  }
  if (X509_set_subject_name(cert.get(), subject.get()) != 1 ||
      X509_set_issuer_name(cert.get(), issuer != nullptr ? issuer : subject.get()) != 1)
    return build_error(openssl_report("cannot set the names"));

  // ASN1_TIME_set_string_X509 picks the type by year: "20491231235959Z" becomes the UTCTime
  // "491231235959Z", while "20500101000000Z" stays a GeneralizedTime.
  Asn1TimePtr not_before(ASN1_TIME_new());
  Asn1TimePtr not_after(ASN1_TIME_new());
  if (!not_before || !not_after || ASN1_TIME_set_string_X509(not_before.get(), p.not_before.c_str()) != 1 ||
      ASN1_TIME_set_string_X509(not_after.get(), p.not_after.c_str()) != 1 ||
      X509_set1_notBefore(cert.get(), not_before.get()) != 1 || X509_set1_notAfter(cert.get(), not_after.get()) != 1)
    return build_error(openssl_report("cannot set the validity"));
  if (X509_set_pubkey(cert.get(), subject_key) != 1) return build_error(openssl_report("cannot set the public key"));
  if (auto added = add_extensions(cert.get(), p, subject_key); !added) return build_error(std::move(added).error());

  if (X509_sign(cert.get(), signer_key, EVP_sha256()) <= 0)
    return tl::unexpected(BuildError{BuildError::Stage::sign, openssl_report("signing failed")});
  return cert;
}

bool key_matches(X509* cert, EVP_PKEY* key) {
  const bool ok = X509_check_private_key(cert, key) == 1;
  // A mismatch leaves an entry in the error queue, though here it is an ordinary answer. Clearing
  // also drops whatever the thread had queued before, so collect earlier errors first.
  ERR_clear_error();
  return ok;
}

}  // namespace tarvion::x509
