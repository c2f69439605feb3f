// Container names of token keys: the CKA_ID as text when it reads as text,
// else its hexadecimal digits, and every name leads back to its id. The
// public half of an EC key object from its attributes.
#include "platform/csp_pkcs11.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>

#include <algorithm>

namespace {

using venk::platform::csp::p11::IdsOfName;
using venk::platform::csp::p11::NameOfId;
using Bytes = std::vector<uint8_t>;

Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string Repeat(const std::string& text, int times) {
  std::string out;
  while (times-- > 0) out += text;
  return out;
}

TEST(TokenContainerNames, NameOfIdAndBack) {
  struct Case {
    const char* name;
    Bytes id;
    std::string text;
  } cases[] = {
      {"one binary byte", {0x01}, "01"},
      {"a SHA-1 sized binary id", Bytes(20, 0xAB), Repeat("ab", 20)},
      {"a container name we wrote", Of("{0C5E5C2B-8F41-4A36-9A3E-2D3C2E1F0A9B}"),
       "{0C5E5C2B-8F41-4A36-9A3E-2D3C2E1F0A9B}"},
      {"text with a space reads as hex", Of("a b"), "612062"},
      {"a backslash reads as hex", Of("a\\b"), "615c62"},
      {"high bytes read as hex", {0xC3, 0xA9}, "c3a9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameOfId(c.id), c.text);
    auto ids = IdsOfName(c.text);
    EXPECT_NE(std::find(ids.begin(), ids.end(), c.id), ids.end());
    for (const Bytes& id : ids) EXPECT_EQ(NameOfId(id), c.text);
  }
}

// A name that is both text and hex digits may stand for two ids; one that
// no id yields stands for none.
TEST(TokenContainerNames, NamesOfNoId) {
  EXPECT_EQ(IdsOfName("01"), (std::vector<Bytes>{Of("01"), {0x01}}));
  EXPECT_TRUE(IdsOfName("").empty());
  EXPECT_TRUE(IdsOfName("a b").empty());
  EXPECT_EQ(IdsOfName("0"), std::vector<Bytes>{Of("0")});  // odd: no hex reading
}

// CKA_EC_PARAMS and CKA_EC_POINT as tokens give them, checked against the
// key OpenSSL made them from.
TEST(TokenEcKeys, PublicKeyFromAttributes) {
  auto der = [](auto i2d, const auto* value) {
    unsigned char* out = nullptr;
    const int len = i2d(value, &out);
    Bytes bytes(out, out + std::max(len, 0));
    OPENSSL_free(out);
    return bytes;
  };
  auto pointOf = [](EVP_PKEY* key) {
    Bytes point(133);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len);
    point.resize(len);
    return point;
  };
  auto wrapped = [&](const Bytes& point) {
    std::unique_ptr<ASN1_OCTET_STRING, OsslDeleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>> s(
        ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(s.get(), point.data(), static_cast<int>(point.size()));
    return der(i2d_ASN1_OCTET_STRING, s.get());
  };
  UniqueEvpPkey p256(EVP_EC_gen("P-256"));
  UniqueEvpPkey p384(EVP_EC_gen("P-384"));
  UniqueEvpPkeyCtx sm2ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* sm2raw = nullptr;
  ASSERT_TRUE(EVP_PKEY_keygen_init(sm2ctx.get()) > 0 &&
              EVP_PKEY_generate(sm2ctx.get(), &sm2raw) > 0);
  UniqueEvpPkey sm2(sm2raw);
  const Bytes p256Oid = der(i2d_ASN1_OBJECT, OBJ_nid2obj(NID_X9_62_prime256v1));
  const Bytes p384Oid = der(i2d_ASN1_OBJECT, OBJ_nid2obj(NID_secp384r1));
  const Bytes sm2Oid = der(i2d_ASN1_OBJECT, OBJ_nid2obj(NID_sm2));
  Bytes offCurve = pointOf(p256.get());
  offCurve.back() ^= 1;
  Bytes trailing = p256Oid;
  trailing.push_back(0);
  // Explicit curve parameters: a SEQUENCE where the named curve would be.
  std::unique_ptr<EC_GROUP, OsslDeleter<EC_GROUP, EC_GROUP_free>> group(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  EC_GROUP_set_asn1_flag(group.get(), OPENSSL_EC_EXPLICIT_CURVE);
  const Bytes explicitParams = der(i2d_ECPKParameters, group.get());
  struct Case {
    const char* name;
    Bytes params, point;
    EVP_PKEY* expected;  // null: no key
    const char* type;
  } cases[] = {
      {"P-256, point DER-wrapped", p256Oid, wrapped(pointOf(p256.get())), p256.get(), "EC"},
      {"P-256, bare point", p256Oid, pointOf(p256.get()), p256.get(), "EC"},
      {"P-384", p384Oid, wrapped(pointOf(p384.get())), p384.get(), "EC"},
      {"SM2 curve makes an SM2 key", sm2Oid, wrapped(pointOf(sm2.get())), sm2.get(), "SM2"},
      {"point off the curve", p256Oid, wrapped(offCurve), nullptr, nullptr},
      {"point of another curve", p256Oid, wrapped(pointOf(p384.get())), nullptr, nullptr},
      {"explicit curve parameters", explicitParams, wrapped(pointOf(p256.get())), nullptr, nullptr},
      {"bytes after the curve", trailing, wrapped(pointOf(p256.get())), nullptr, nullptr},
      {"no point", p256Oid, Bytes{}, nullptr, nullptr},
      {"point at infinity", p256Oid, wrapped(Bytes{0x00}), nullptr, nullptr},
      {"point at infinity, bare, SM2 curve", sm2Oid, Bytes{0x00}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueEvpPkey key = venk::platform::csp::p11::EcPublic(c.params, c.point);
    if (!c.expected) {
      EXPECT_EQ(key, nullptr);
      continue;
    }
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), c.type));
    EXPECT_EQ(EVP_PKEY_eq(key.get(), c.expected), 1);
  }
}

}  // namespace
