/*
 * Checks the encoders and the decoder against fixed bytes, against OpenSSL as an independent DER
 * writer and strict reader, and against random trees. Encode and Decode wrap the calls and assert
 * the expected result code; failure cases fill the outputs with 0x55 first to show they come back
 * untouched. The round trip builds a random Shape, encodes it with the same ASN1Encode, decodes it
 * and compares tags, child counts, parent links and leaf bytes node by node. Limits are probed at
 * their edges: short against long length forms, the node cap by width and by depth, and headers
 * cut off by the buffer or by a parent.
 */
#include "foundation/ASN1Engine.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <random>
#include <vector>

#include "platform/crypt32.h"
#include "platform/ossl.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Also checks that encodedLength matches the vector; after a failed encode the returned bytes are
// whatever out held, here empty.
Bytes Encode(BYTE tag, const Bytes& value) {
  Bytes out;
  DWORD len = 0;
  EXPECT_EQ(ASN1Encode(tag, value.data(), static_cast<DWORD>(value.size()), out, len), S_OK);
  EXPECT_EQ(len, out.size());
  return out;
}

TEST(LengthField, MinimalDefiniteForm) {
  struct Case {
    DWORD length;
    Bytes field;
  };
  // 127 is the last short form and 128 the first long one; 256 and 0x10000 are the first lengths
  // that need two and three length octets.
  const Case cases[] = {
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x81, 0x80}},
      {255, {0x81, 0xFF}},
      {256, {0x82, 0x01, 0x00}},
      {0x1234, {0x82, 0x12, 0x34}},
      {0x10000, {0x83, 0x01, 0x00, 0x00}},
      {0x12345678, {0x84, 0x12, 0x34, 0x56, 0x78}},
      {0xFFFFFFFF, {0x84, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes field;
    DWORD count = 0;
    ASSERT_EQ(CalculateASNValueLength(c.length, field, count), S_OK);
    EXPECT_EQ(field, c.field);
    EXPECT_EQ(count, c.field.size());
  }
  Bytes field = {0x55};
  DWORD count = 9;
  // Zero fails and leaves the field untouched; count is not checked here.
  EXPECT_EQ(CalculateASNValueLength(0, field, count), E_FAIL);
  EXPECT_EQ(field, Bytes{0x55});
}

TEST(TLVEncoder, WritesTagLengthAndValueUnchanged) {
  const Bytes value127(127, 0xAB), value128(128, 0xCD), value256(256, 0xEF);
  struct Case {
    BYTE tag;
    const Bytes* value;
    Bytes header;
  };
  // Under INTEGER a top bit set reads as negative, so this shows the encoder copies bytes without
  // reading them.
  const Bytes negative = {0x80, 0x01};  // no sign octet is added
  const Case cases[] = {
      {0x02, &negative, {0x02, 0x02}},       {0x04, &value127, {0x04, 0x7F}},
      {0x30, &value128, {0x30, 0x81, 0x80}}, {0x31, &value256, {0x31, 0x82, 0x01, 0x00}},
      {0x06, &negative, {0x06, 0x02}},       {0x0C, &negative, {0x0C, 0x02}},
      {0x13, &negative, {0x13, 0x02}},       {0x16, &negative, {0x16, 0x02}},
      {0x1E, &negative, {0x1E, 0x02}},       {0x80, &negative, {0x80, 0x02}},
      {0xA0, &negative, {0xA0, 0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tag));
    Bytes expected = c.header;
    expected.insert(expected.end(), c.value->begin(), c.value->end());
    EXPECT_EQ(Encode(c.tag, *c.value), expected);
  }
}

TEST(TLVEncoder, RefusesOtherTagsAndEmptyValues) {
  const Bytes value = {0x01};
  // BIT STRING and NULL come from the structure encoder or as literal octets.
  const BYTE refused[] = {0x00, 0x01, 0x03, 0x05, 0x0A, 0x17, 0x32, 0x81, 0xA1, 0xFF};
  for (BYTE tag : refused) {
    SCOPED_TRACE(static_cast<int>(tag));
    Bytes out = {0x55};
    DWORD len = 0;
    EXPECT_EQ(ASN1Encode(tag, value.data(), 1, out, len), E_FAIL);
    EXPECT_EQ(out, Bytes{0x55});
  }
  Bytes out;
  DWORD len = 0;
  EXPECT_EQ(ASN1Encode(0x04, value.data(), 0, out, len), E_FAIL);
  // With length 0 the length check fails first and gives E_FAIL; only a nonzero length reaches the
  // null check.
  EXPECT_EQ(ASN1Encode(0x04, nullptr, 4, out, len), E_POINTER);
}

// OpenSSL's strict reader must accept each result and read back the same value.
TEST(TLVEncoder, UnsignedIntegersInMinimalForm) {
  struct Case {
    const char* name;
    Bytes magnitude;
    Bytes encoded;
  } cases[] = {
      {"small", {0x05}, {0x02, 0x01, 0x05}},
      {"top bit set gets a zero octet", {0x80}, {0x02, 0x02, 0x00, 0x80}},
      {"redundant zeros dropped", {0x00, 0x00, 0x7F, 0x01}, {0x02, 0x02, 0x7F, 0x01}},
      {"zero before a high octet kept once", {0x00, 0x00, 0x90}, {0x02, 0x02, 0x00, 0x90}},
      {"zero value", {0x00, 0x00}, {0x02, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    DWORD len = 0;
    ASSERT_EQ(ASN1EncodeUnsignedInteger(c.magnitude.data(), DWORD(c.magnitude.size()), out, len),
              S_OK);
    EXPECT_EQ(out, c.encoded);
    EXPECT_EQ(len, out.size());
    const unsigned char* p = out.data();
    // d2i_ASN1_INTEGER takes the place of a strict reader; a non-minimal form would fail the
    // ASSERT_NE.
    ASN1_INTEGER* parsed = d2i_ASN1_INTEGER(nullptr, &p, long(out.size()));
    ASSERT_NE(parsed, nullptr);
    BIGNUM* bn = ASN1_INTEGER_to_BN(parsed, nullptr);
    // BN_bin2bn reads the untrimmed magnitude, leading zeros included, so BN_cmp compares values,
    // not bytes.
    BIGNUM* expected = BN_bin2bn(c.magnitude.data(), int(c.magnitude.size()), nullptr);
    EXPECT_EQ(BN_cmp(bn, expected), 0);
    BN_free(bn);
    BN_free(expected);
    ASN1_INTEGER_free(parsed);
  }
  Bytes out;
  DWORD len = 0;
  EXPECT_EQ(ASN1EncodeUnsignedInteger(nullptr, 0, out, len), E_FAIL);
}

// The callers' way to an AlgorithmIdentifier: an attribute with an empty value
// set, whose trailing SET {} is overwritten with NULL.
TEST(StructureEncoder, AttributeWithEmptyValueSet) {
  CRYPT_ATTRIBUTE attr = {"2.16.840.1.101.3.4.2.1", 0, nullptr};
  Bytes out;
  DWORD len = 0;
  ASSERT_EQ(EncodeObject(PKCS_ATTRIBUTE, &attr, out, len), S_OK);
  // The OID takes 2 + 9 octets and the empty SET 31 00 takes 2, so the SEQUENCE holds 13, which is
  // 0x0D.
  const Bytes expected = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                          0x65, 0x03, 0x04, 0x02, 0x01, 0x31, 0x00};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(len, out.size());
}

// Larger than the encoder's first buffer: the whole encoding still comes back.
TEST(StructureEncoder, AttributeLargerThanTheFirstBuffer) {
  // 0x1388 is 5000, so the value is 5004 octets, more than the 4096-octet first buffer.
  Bytes value = {0x04, 0x82, 0x13, 0x88};  // OCTET STRING of 5,000 bytes
  for (int i = 0; i < 5000; ++i) value.push_back(static_cast<uint8_t>(i));
  CRYPT_ATTR_BLOB blob = {static_cast<DWORD>(value.size()), value.data()};
  CRYPT_ATTRIBUTE attr = {"1.2.3", 1, &blob};
  Bytes out;
  DWORD len = 0;
  ASSERT_EQ(EncodeObject(PKCS_ATTRIBUTE, &attr, out, len), S_OK);
  // SEQUENCE { OID 1.2.3, SET { the value } }
  const Bytes head = {0x30, 0x82, 0x13, 0x94, 0x06, 0x02, 0x2A, 0x03, 0x31, 0x82, 0x13, 0x8C};
  ASSERT_EQ(out.size(), head.size() + value.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + head.size()), head);
  EXPECT_EQ(Bytes(out.begin() + head.size(), out.end()), value);
  EXPECT_EQ(len, out.size());
}

TEST(StructureEncoder, FailuresComeBackAsResultCodes) {
  struct Case {
    const char* name;
    LPCSTR type;
    CRYPT_ATTRIBUTE attr;
    HRESULT code;
  };
  const Case cases[] = {
      {"empty OID", PKCS_ATTRIBUTE, {"", 0, nullptr}, E_INVALIDARG},
      {"unknown structure type", StructTypeId(9999), {"1.2.3", 0, nullptr}, MakeHr(0x80070002)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = {0x55};
    DWORD len = 0;
    EXPECT_EQ(EncodeObject(c.type, &c.attr, out, len), c.code);
    EXPECT_EQ(out, Bytes{0x55});
  }
}

// The root comes back even for an expected failure, so callers can check whether one was built.
std::unique_ptr<ASN1Node> Decode(const Bytes& data, HRESULT expected) {
  std::unique_ptr<ASN1Node> root;
  EXPECT_EQ(DecodeASN1Memory(root, data.data(), static_cast<DWORD>(data.size())), expected);
  return root;
}

TEST(Decoder, SequenceWithOneInteger) {
  // 30 03 gives valueOffset 2 and totalLength 1 + 1 + 3 = 5; the INTEGER 02 01 05 at index 2 gives
  // valueOffset 4 and totalLength 3.
  const Bytes data = {0x30, 0x03, 0x02, 0x01, 0x05};
  auto root = Decode(data, S_OK);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->tag, 0x30);
  EXPECT_EQ(root->lengthOctets, 1u);
  EXPECT_EQ(root->valueLength, 3u);
  EXPECT_EQ(root->valueOffset, 2u);
  EXPECT_EQ(root->totalLength, 5u);
  EXPECT_EQ(root->dataSize, 5u);
  EXPECT_EQ(root->parent, nullptr);
  ASSERT_EQ(root->children.size(), 1u);
  const ASN1Node& child = *root->children[0];
  EXPECT_EQ(child.tag, 0x02);
  EXPECT_EQ(child.valueLength, 1u);
  EXPECT_EQ(child.valueOffset, 4u);
  EXPECT_EQ(child.totalLength, 3u);
  EXPECT_EQ(child.parent, root.get());
  EXPECT_EQ(child.data, data.data());
}

TEST(Decoder, ContainersAreDescendedLeavesAreNot) {
  struct Case {
    BYTE tag;
    size_t children;
  };
  // Contents that look like one element, whatever the tag.
  const Case cases[] = {{0x30, 1}, {0x31, 1}, {0xA0, 1}, {0x24, 1}, {0x04, 0},
                        {0x80, 0}, {0x8F, 0}, {0x1F, 0}, {0x90, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tag));
    auto root = Decode({c.tag, 0x03, 0x02, 0x01, 0x05}, S_OK);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->children.size(), c.children);
  }
}

TEST(Decoder, LongFormLengths) {
  // 0x83 = 131 covers the child header 04 81 80 plus 128 value octets; the root's total is 1 + 2 +
  // 131 = 134, the whole buffer.
  Bytes data = {0x30, 0x81, 0x83, 0x04, 0x81, 0x80};
  data.resize(data.size() + 0x80, 0x11);
  auto root = Decode(data, S_OK);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->lengthOctets, 2u);
  EXPECT_EQ(root->valueOffset, 3u);
  EXPECT_EQ(root->totalLength, data.size());
  ASSERT_EQ(root->children.size(), 1u);
  EXPECT_EQ(root->children[0]->valueLength, 0x80u);
  EXPECT_EQ(root->children[0]->valueOffset, 6u);
}

TEST(Decoder, IndefiniteLengthsResolve) {
  // A constructed element ends at its end-of-contents octets, which count.
  auto seq = Decode({0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}, S_OK);
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->valueLength, 5u);
  EXPECT_EQ(seq->totalLength, 7u);
  EXPECT_EQ(seq->indefinite, 0);
  ASSERT_EQ(seq->children.size(), 1u);

  // A primitive one ends at the first two zero octets.
  auto leaf = Decode({0x30, 0x80, 0x04, 0x80, 0x41, 0x42, 0x00, 0x00, 0x00, 0x00}, S_OK);
  ASSERT_TRUE(leaf);
  ASSERT_EQ(leaf->children.size(), 1u);
  EXPECT_EQ(leaf->children[0]->valueLength, 4u);
  EXPECT_EQ(leaf->children[0]->totalLength, 6u);
  EXPECT_EQ(leaf->totalLength, 10u);

  // Nested: both levels resolve and the inner one lies inside the outer one.
  auto nested = Decode({0x30, 0x80, 0x31, 0x80, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, S_OK);
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->children.size(), 1u);
  EXPECT_EQ(nested->children[0]->totalLength, 6u);
  EXPECT_EQ(nested->totalLength, 10u);
}

TEST(Decoder, RootThatCannotBeRead) {
  // The end bound of the root is the last byte: fewer than three bytes fail.
  const Bytes cases[] = {
      {}, {0x30}, {0x30, 0x00}, {0x05, 0x00}, {0x30, 0x85, 1, 2, 3, 4, 5}, {0x30, 0x82, 0x01}};
  for (const Bytes& data : cases) {
    SCOPED_TRACE(data.size());
    EXPECT_FALSE(Decode(data, ASN1_DECODE_FAILED));
  }
}

TEST(Decoder, MalformedTreesFail) {
  // Each would make a reader step outside the buffer or outside a parent.
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"container runs past the data", {0x30, 0x05, 0x02, 0x01, 0x05}},
      {"leaf root runs past the data", {0x04, 0x05, 0x01, 0x02}},
      {"child runs past its parent", {0x30, 0x03, 0x04, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05}},
      {"child header cut by the parent", {0x30, 0x01, 0x02, 0x01, 0x05}},
      {"length field of five octets", {0x30, 0x07, 0x04, 0x85, 0, 0, 0, 0, 1}},
      {"length octets past the data", {0x30, 0x03, 0x04, 0x84, 0x01}},
      {"child length wraps 32 bits", {0x30, 0x06, 0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFA}},
      {"no end-of-contents", {0x30, 0x80, 0x02, 0x01, 0x05}},
      {"one octet of end-of-contents", {0x30, 0x80, 0x02, 0x01, 0x05, 0x00}},
      {"unresolved primitive child", {0x30, 0x80, 0x04, 0x80, 0x41, 0x42}},
      {"unresolved primitive root", {0x04, 0x80, 0x41, 0x42, 0x43}},
      {"indefinite child in a definite parent", {0x30, 0x04, 0x30, 0x80, 0x05, 0x00, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decode(c.data, ASN1_TREE_FAILED);
  }
}

// The root plus one node per NULL makes count + 1 nodes.
Bytes SequenceOfNulls(size_t count) {
  Bytes nulls;
  for (size_t i = 0; i < count; ++i) nulls.insert(nulls.end(), {0x05, 0x00});
  return Encode(0x30, nulls);
}

TEST(Decoder, AtMost255Nodes) {
  // 254 NULLs plus the root make 255 nodes, the most one decode allows; 255 NULLs make the 256th
  // node fail.
  auto full = Decode(SequenceOfNulls(254), S_OK);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->children.size(), 254u);
  Decode(SequenceOfNulls(255), ASN1_TREE_FAILED);

  // Depth counts the same way: 255 nested SETs around nothing fit, 256 do not.
  auto nest = [](size_t depth) {
    Bytes inner = {0x31, 0x00};
    // Each level is one node and the innermost 31 00 has no children, so depth n makes exactly n
    // nodes.
    for (size_t i = 1; i < depth; ++i) inner = Encode(0x31, inner);
    return inner;
  };
  EXPECT_TRUE(Decode(nest(255), S_OK));
  Decode(nest(256), ASN1_TREE_FAILED);
}

// A random tree of accepted tags, its encoding, and the same tree decoded.
struct Shape {
  BYTE tag;
  Bytes value;  // leaves only
  std::vector<Shape> children;
};

// A container always has at least one child here, so its contents are never empty and ASN1Encode
// accepts it.
Bytes EncodeShape(const Shape& s) {
  if (s.children.empty()) return Encode(s.tag, s.value);
  Bytes contents;
  for (const Shape& c : s.children) {
    Bytes e = EncodeShape(c);
    contents.insert(contents.end(), e.begin(), e.end());
  }
  return Encode(s.tag, contents);
}

// budget is shared across the recursion and drops once per node, so a tree has at most 60 nodes,
// well under the cap; a container is chosen only while budget remains, so it always gets a child.
Shape RandomShape(std::mt19937& rng, int depth, int& budget) {
  // 0xA0 is kept out of the leaves, since the decoder would descend into its random bytes.
  static const BYTE kLeaves[] = {0x02, 0x04, 0x06, 0x0C, 0x13, 0x16, 0x1E, 0x80};
  static const BYTE kContainers[] = {0x30, 0x31, 0xA0};
  Shape s;
  --budget;
  if (depth > 0 && budget > 0 && rng() % 3 != 0) {
    s.tag = kContainers[rng() % 3];
    int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n && budget > 0; ++i)
      s.children.push_back(RandomShape(rng, depth - 1, budget));
    return s;
  }
  s.tag = kLeaves[rng() % 8];
  // Leaves hold 1 to 300 octets: never empty, which ASN1Encode refuses, and long enough to use
  // both one- and two-octet long forms.
  s.value.resize(1 + rng() % 300);
  for (auto& b : s.value) b = static_cast<uint8_t>(rng());
  return s;
}

void ExpectSameTree(const Shape& s, const ASN1Node& node, const Bytes& data) {
  ASSERT_EQ(node.tag, s.tag);
  ASSERT_EQ(node.children.size(), s.children.size());
  // The bound is checked before the leaf bytes are sliced from data.
  ASSERT_LE(node.valueOffset + node.valueLength, data.size());
  if (s.children.empty()) {
    Bytes value(data.begin() + static_cast<ptrdiff_t>(node.valueOffset),
                data.begin() + static_cast<ptrdiff_t>(node.valueOffset + node.valueLength));
    ASSERT_EQ(value, s.value);
  }
  for (size_t i = 0; i < s.children.size(); ++i) {
    ASSERT_EQ(node.children[i]->parent, &node);
    ExpectSameTree(s.children[i], *node.children[i], data);
  }
}

TEST(Decoder, RandomTreesRoundTrip) {
  // The fixed seed replays the same 150 trees on every run.
  std::mt19937 rng(17);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    int budget = 60;
    Shape shape = RandomShape(rng, 5, budget);
    if (shape.children.empty()) continue;  // a leaf root holds random bytes only
    Bytes data = EncodeShape(shape);
    auto root = Decode(data, S_OK);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->totalLength, data.size());
    ExpectSameTree(shape, *root, data);
  }
}

// A P-256 certificate signed by OpenSSL gives DER that this code did not write.
TEST(Decoder, CertificateFromOpenSSL) {
  std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(key);
  UniqueX509 cert(X509_new());
  // Version value 2 makes OpenSSL write the [0] version field checked below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("decoder"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  ASSERT_GT(n, 0);
  Bytes data(der, der + n);
  OPENSSL_free(der);

  auto root = Decode(data, S_OK);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->totalLength, data.size());
  ASSERT_EQ(root->children.size(), 3u);  // tbsCertificate, algorithm, signature
  const ASN1Node& tbs = *root->children[0];
  EXPECT_EQ(tbs.tag, 0x30);
  // After the [0] version come the serial, signature algorithm, issuer, validity, subject and
  // public key info, so there are at least seven children.
  ASSERT_GE(tbs.children.size(), 7u);
  EXPECT_EQ(tbs.children[0]->tag, 0xA0);  // version
  const ASN1Node& serial = *tbs.children[1];
  EXPECT_EQ(serial.tag, 0x02);
  // 0x1234 encodes as 12 34 with no sign octet, since 0x12 is below 0x80.
  EXPECT_EQ(Bytes(data.begin() + static_cast<ptrdiff_t>(serial.valueOffset),
                  data.begin() + static_cast<ptrdiff_t>(serial.valueOffset + serial.valueLength)),
            (Bytes{0x12, 0x34}));
  // The signature is a BIT STRING, which the decoder treats as a leaf.
  EXPECT_EQ(root->children[2]->tag, 0x03);
}

}  // namespace
