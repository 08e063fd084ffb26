#include "lib/libp2p/transport/quic/cert.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "lib/libp2p/core/error.h"

namespace libp2p::tlsid {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctPtr =
    std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

[[noreturn]] void Fail(const std::string& what) { throw Error(Errc::kHandshake, "tls: " + what); }

ObjPtr ExtensionObject() {
  ObjPtr o(OBJ_txt2obj(std::string(kExtensionOID).c_str(), 1));
  if (!o) throw Error("tls: cannot make the extension OID");
  return o;
}

void AppendLength(std::string& out, size_t n) {
  if (n < 0x80) {
    out += static_cast<char>(n);
    return;
  }
  std::string be;
  for (; n > 0; n >>= 8) be.insert(be.begin(), static_cast<char>(n & 0xff));
  out += static_cast<char>(0x80 | be.size());
  out += be;
}

void AppendTLV(std::string& out, uint8_t tag, std::string_view v) {
  out += static_cast<char>(tag);
  AppendLength(out, v.size());
  out.append(v);
}

// Reads one tag-length-value of the expected tag from the front of in (definite lengths of at
// most four bytes).
std::string_view ReadTLV(std::string_view& in, uint8_t tag) {
  if (in.size() < 2 || static_cast<uint8_t>(in[0]) != tag)
    throw Error(Errc::kMalformed, "signed key: unexpected tag");
  size_t len = static_cast<uint8_t>(in[1]);
  size_t pos = 2;
  if (len & 0x80) {
    size_t nb = len & 0x7f;
    if (nb == 0 || nb > 4 || in.size() < 2 + nb)
      throw Error(Errc::kMalformed, "signed key: bad length");
    len = 0;
    for (size_t i = 0; i < nb; i++) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
    if (len < 0x80) throw Error(Errc::kMalformed, "signed key: length not minimal");
    pos += nb;
  }
  if (in.size() - pos < len) throw Error(Errc::kMalformed, "signed key: value overruns");
  auto v = in.substr(pos, len);
  in.remove_prefix(pos + len);
  return v;
}

std::string SPKI(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  if (n <= 0) Fail("certificate has no public key");
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  return out;
}

X509Ptr Parse(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    Fail("certificate does not parse");
  return x;
}

SignedKey Extension(X509* x) {
  auto obj = ExtensionObject();
  int idx = X509_get_ext_by_OBJ(x, obj.get(), -1);
  if (idx < 0) Fail("certificate lacks the libp2p extension");
  if (X509_get_ext_by_OBJ(x, obj.get(), idx) >= 0) Fail("certificate repeats the libp2p extension");
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(x, idx));
  try {
    return DecodeSignedKey(
        std::string_view(reinterpret_cast<const char*>(data->data), data->length));
  } catch (const Error& e) {
    Fail(std::string("libp2p extension: ") + e.what());
  }
}

}  // namespace

std::string EncodeSignedKey(const SignedKey& k) {
  std::string body;
  AppendTLV(body, 0x04, k.public_key);
  AppendTLV(body, 0x04, k.signature);
  std::string out;
  AppendTLV(out, 0x30, body);
  return out;
}

SignedKey DecodeSignedKey(std::string_view der) {
  auto body = ReadTLV(der, 0x30);
  if (!der.empty()) throw Error(Errc::kMalformed, "signed key: trailing bytes");
  SignedKey k;
  k.public_key = std::string(ReadTLV(body, 0x04));
  k.signature = std::string(ReadTLV(body, 0x04));
  if (!body.empty()) throw Error(Errc::kMalformed, "signed key: extra fields");
  return k;
}

Identity MakeIdentity(const PrivateKey& host_key, std::string_view signature_prefix) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw Error("tls: cannot make a certificate key");
  X509Ptr x(X509_new());
  if (!x) throw Error("tls: out of memory");
  X509_set_version(x.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  SignedKey sk;
  sk.public_key = host_key.PublicKeyProto();
  sk.signature = host_key.Sign(std::string(signature_prefix) + SPKI(x.get()));
  std::string ext = EncodeSignedKey(sk);
  OctPtr oct(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(oct.get(), reinterpret_cast<const unsigned char*>(ext.data()),
                        static_cast<int>(ext.size()));
  auto obj = ExtensionObject();
  X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 1, oct.get());
  if (!e || !X509_add_ext(x.get(), e, -1)) {
    X509_EXTENSION_free(e);
    throw Error("tls: cannot add the libp2p extension");
  }
  X509_EXTENSION_free(e);
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) throw Error("tls: cannot sign certificate");
  Identity id;
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) throw Error("tls: cannot encode certificate");
  id.cert_der.assign(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  der = nullptr;
  n = i2d_PrivateKey(key.get(), &der);
  if (n <= 0) throw Error("tls: cannot encode certificate key");
  id.key_der.assign(reinterpret_cast<char*>(der), n);
  OPENSSL_clear_free(der, n);
  return id;
}

PeerId ClaimedPeer(std::string_view cert_der) {
  auto x = Parse(cert_der);
  try {
    return PeerId::FromPublicKeyProto(Extension(x.get()).public_key);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    Fail(std::string("libp2p extension key: ") + e.what());
  }
}

Verified VerifyCertificate(std::string_view cert_der) {
  auto x = Parse(cert_der);
  if (X509_cmp_current_time(X509_get0_notBefore(x.get())) > 0) Fail("certificate not yet valid");
  if (X509_cmp_current_time(X509_get0_notAfter(x.get())) < 0) Fail("certificate expired");
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  if (!pub || X509_verify(x.get(), pub) != 1) Fail("certificate self-signature does not verify");
  auto obj = ExtensionObject();
  for (int i = 0; i < X509_get_ext_count(x.get()); i++) {
    X509_EXTENSION* e = X509_get_ext(x.get(), i);
    if (!X509_EXTENSION_get_critical(e)) continue;
    if (OBJ_cmp(X509_EXTENSION_get_object(e), obj.get()) == 0) continue;
    int nid = OBJ_obj2nid(X509_EXTENSION_get_object(e));
    if (nid != NID_basic_constraints && nid != NID_key_usage && nid != NID_ext_key_usage)
      Fail("certificate has an unknown critical extension");
  }
  SignedKey sk = Extension(x.get());
  Verified v;
  try {
    v.peer = PeerId::FromPublicKeyProto(sk.public_key);
  } catch (const std::exception& e) {
    Fail(std::string("libp2p extension key: ") + e.what());
  }
  if (!VerifySignature(sk.public_key, std::string(kSignaturePrefix) + SPKI(x.get()), sk.signature))
    Fail("libp2p extension signature does not verify (or the key type is not Ed25519)");
  v.public_key = std::move(sk.public_key);
  return v;
}

}  // namespace libp2p::tlsid
