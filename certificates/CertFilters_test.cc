/*
 * Checks ParseFilters splitting, each field test of FilterCertificates on certificates built in
 * memory, and the store readers against a personal store prepared by a fixture. Tests compare the
 * subject CNs that survive a filter, in order, so each expectation reads as a list of names. The
 * expected lists double as the match rules: case-insensitive names, trailing serial bytes,
 * inclusive validity bounds and textual OID prefixes.
 */
#include "certificates/CertFilters.h"

#include <gtest/gtest.h>

#include "certificates/CertQueries.h"
#include "certificates/CertShared.h"
#include "certificates/CertTesting.h"
#include "foundation/Misc.h"

namespace {

using venk::test::Bytes;
using venk::test::CertSpec;
using venk::test::ContextOf;
using venk::test::MakeCertificate;
using Strings = std::vector<std::u16string>;

// Every certificate shares the C and O attributes and differs only in CN, so the CN alone
// identifies it in expectations unless a test overwrites the subject.
CertSpec Named(const std::string& cn) {
  CertSpec spec;
  spec.subject = {{{"C", "CN"}}, {{"O", "Org"}}, {{"CN", cn}}};
  return spec;
}

// The subject CNs of a list, in order.
std::vector<std::string> Names(const CertList& list) {
  // Each UTF-16 unit is narrowed one to one, which holds only for the ASCII names used here; the
  // result of GetCertCN is not checked, so an unreadable name shows up as an empty string.
  std::vector<std::string> out;
  for (const UniqueCertContext& cert : list) {
    std::u16string cn;
    DWORD length = 0;
    GetCertCN(cert.get(), cn, length);
    out.emplace_back(cn.begin(), cn.end());
  }
  return out;
}

FILETIME FileTimeOf(time_t t) {
  // Unix seconds to FILETIME: add the seconds from 1601 to 1970, scale to 100-nanosecond ticks,
  // then split into low and high 32-bit halves; t = 0 gives 11644473600 × 10,000,000 ticks.
  const uint64_t ticks = (static_cast<uint64_t>(t) + 11644473600ull) * 10'000'000ull;
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

TEST(ParseFilters, SplitsOnEveryHashKeepingEmptyPieces) {
  struct Case {
    const char16_t* text;
    Strings pieces;
  } cases[] = {
      {nullptr, {}},
      {u"", {u""}},
      {u"CN=Alice", {u"CN=Alice"}},
      {u"Alice#Bob", {u"Alice", u"Bob"}},
      {u"Alice#", {u"Alice", u""}},
      {u"#", {u"", u""}},
      {u"a##b", {u"a", u"", u"b"}},
      {u"A||B", {u"A||B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text))
                        : "null");
    Strings out;
    ParseFilters(c.text, out);
    EXPECT_EQ(out, c.pieces);
  }
}

TEST(ParseFilters, CutsLongAlternativesTo255Characters) {
  // 300 characters exceed kMaxFilterChars and are cut to 255, while a piece of exactly 255 passes
  // unchanged, pinning the limit on both sides; the cut piece still leaves "short" as its own
  // alternative.
  const std::u16string longer(300, u'x');
  const std::u16string text = longer + u"#short#" + std::u16string(255, u'y');
  Strings out;
  ParseFilters(text.c_str(), out);
  EXPECT_EQ(out, (Strings{std::u16string(255, u'x'), u"short", std::u16string(255, u'y')}));
}

// Candidates made in memory: the name, usage, identifier, serial, time and
// algorithm tests need no store.
class FieldFilters : public ::testing::Test {
 protected:
  void Add(const CertSpec& spec) { candidates_.push_back(ContextOf(MakeCertificate(spec))); }

  std::vector<std::string> Filter(const CERT_FILTER_CONDITION& filter) {
    CertList out;
    EXPECT_EQ(FilterCertificates(&filter, out, candidates_), VENK_OK);
    return Names(out);
  }

  CertList candidates_;
};

TEST_F(FieldFilters, SubjectAndIssuerAlternatives) {
  CertSpec alice = Named("Alice"), bob = Named("Bob"), carol = Named("Carol");
  // Bob's subject lacks the C and has a different O, and Carol's issuer differs from Alice's only
  // in letter case, so the cases separate attribute matching from case handling.
  bob.subject = {{{"O", "Other"}}, {{"CN", "Bob"}}};
  alice.issuer = {{{"CN", "Root One"}}};
  bob.issuer = {{{"CN", "Root Two"}}};
  carol.issuer = {{{"CN", "root one"}}};
  Add(alice);
  Add(bob);
  Add(carol);

  // "Alice, O=Org" can only match if the subject text lists CN before O with ", " between them,
  // and both the empty-string and "Alice#" cases rely on an empty alternative matching everything.
  struct Case {
    const char16_t* subject;
    const char16_t* issuer;
    std::vector<std::string> kept;
  } cases[] = {
      {nullptr, nullptr, {"Alice", "Bob", "Carol"}},
      {u"CN=alice", nullptr, {"Alice"}},
      {u"Alice#Bob", nullptr, {"Alice", "Bob"}},
      {u"Alice#", nullptr, {"Alice", "Bob", "Carol"}},  // the empty alternative matches all
      {u"", nullptr, {"Alice", "Bob", "Carol"}},
      {u"Alice, O=Org", nullptr, {"Alice"}},  // across attribute boundaries
      {u"Dave", nullptr, {}},
      {u"O=Other", nullptr, {"Bob"}},
      {nullptr, u"CN=ROOT ONE", {"Alice", "Carol"}},
      {nullptr, u"Two#Three", {"Bob"}},
      {u"Alice#Bob", u"Root Two", {"Bob"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.subject ? "subject case " : "issuer case ") << (&c - cases));
    CERT_FILTER_CONDITION filter{};
    filter.pwszSubjectFilter = c.subject;
    filter.pwszIssuerFilter = c.issuer;
    EXPECT_EQ(Filter(filter), c.kept);
  }
}

TEST_F(FieldFilters, KeyUsageMask) {
  // Sign carries two usage bits, Encipher one, and None has no key-usage extension at all, so a
  // zero mask is the only one that keeps None.
  CertSpec sign = Named("Sign"), encipher = Named("Encipher"), none = Named("None");
  sign.keyUsage = "digitalSignature,nonRepudiation";
  encipher.keyUsage = "keyEncipherment";
  Add(sign);
  Add(encipher);
  Add(none);

  struct Case {
    DWORD mask;
    std::vector<std::string> kept;
  } cases[] = {
      {0, {"Sign", "Encipher", "None"}},
      {0x80, {"Sign"}},
      {0x40, {"Sign"}},
      {0x20, {"Encipher"}},
      {0xA0, {"Sign", "Encipher"}},  // any shared bit
      {0x01, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    CERT_FILTER_CONDITION filter{};
    filter.dwKeyUsage = c.mask;
    EXPECT_EQ(Filter(filter), c.kept);
  }
  // Both are mismatches, but the codes differ: Encipher has the extension without a shared bit,
  // while None lacks the extension entirely.
  EXPECT_EQ(CheckCertKeyUsage(0x80, candidates_[1].get()), VENK_E_CERT_USAGE);
  EXPECT_EQ(CheckCertKeyUsage(0x80, candidates_[2].get()), VENK_E_NO_KEY_USAGE);
}

TEST_F(FieldFilters, SubjectKeyIdentifier) {
  CertSpec with = Named("With"), without = Named("Without");
  with.subjectKeyId = {0xA1, 0xB2, 0xC3, 0xD4};
  Add(with);
  Add(without);

  // The cases expect the filter to be compared over the certificate's identifier length: extra
  // trailing filter bytes are ignored, but a filter shorter than the identifier never matches.
  struct Case {
    const char* what;
    Bytes id;
    std::vector<std::string> kept;
  } cases[] = {
      {"same bytes", {0xA1, 0xB2, 0xC3, 0xD4}, {"With"}},
      {"longer, same leading bytes", {0xA1, 0xB2, 0xC3, 0xD4, 0xFF}, {"With"}},
      {"other bytes", {0xA1, 0xB2, 0xC3, 0xD5}, {}},
      {"shorter", {0xA1, 0xB2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CERT_FILTER_CONDITION filter{};
    filter.pbSubjectKeyID = c.id.data();
    filter.cbSubjectKeyID = static_cast<DWORD>(c.id.size());
    EXPECT_EQ(Filter(filter), c.kept);
  }
  const Bytes id = {0xA1};
  EXPECT_EQ(CheckCertSubjectKeyID(id.data(), 1, candidates_[1].get()), VENK_E_NO_SUBJECT_KEY_ID);
}

TEST_F(FieldFilters, SerialFromHexTextMatchesTrailingDigits) {
  // Each certificate is named after its own serial in hex, so the kept lists show directly which
  // serials a filter text selects.
  const std::pair<const char*, Bytes> serials[] = {
      {"0A1B2C", {0x0A, 0x1B, 0x2C}}, {"1B2C", {0x1B, 0x2C}},
      {"0B1B2C", {0x0B, 0x1B, 0x2C}}, {"010A1B2C", {0x01, 0x0A, 0x1B, 0x2C}},
      {"0A1B2D", {0x0A, 0x1B, 0x2D}},
  };
  for (const auto& [name, serial] : serials) {
    CertSpec spec = Named(name);
    spec.serial = serial;
    Add(spec);
  }
  // A certificate is kept when its whole serial equals the trailing bytes of the filter:
  // "010A1B2C" keeps 0A1B2C and 1B2C but not 0B1B2C, and hex letters match in either case.
  struct Case {
    const char16_t* text;
    std::vector<std::string> kept;
  } cases[] = {
      {u"0A1B2C", {"0A1B2C", "1B2C"}},
      {u"0a1b2c", {"0A1B2C", "1B2C"}},
      {u"1B2C", {"1B2C"}},
      {u"010A1B2C", {"0A1B2C", "1B2C", "010A1B2C"}},
      {u"FF", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    // count receives the number of bytes converted and becomes cbSerialNumber; the bytes are
    // passed in the order the converter returns them.
    DWORD count = 0;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(ConvertStringToBinaryData(count, c.text, bytes), VENK_OK);
    CERT_FILTER_CONDITION filter{};
    filter.pbSerialNumber = bytes.data();
    filter.cbSerialNumber = count;
    EXPECT_EQ(Filter(filter), c.kept);
  }
}

TEST_F(FieldFilters, ReferenceTimeWithinValidity) {
  // Both bounds are inclusive: a reference time equal to notBefore or notAfter keeps the
  // certificate, and one second outside either bound drops it.
  constexpr time_t kFrom = 1700000000, kTo = 1800000000;
  CertSpec spec = Named("Dated");
  spec.notBefore = kFrom;
  spec.notAfter = kTo;
  Add(spec);

  struct Case {
    const char* what;
    time_t at;
    bool kept;
  } cases[] = {
      {"at notBefore", kFrom, true},
      {"inside", kFrom + 86400, true},
      {"at notAfter", kTo, true},
      {"one second after notAfter", kTo + 1, false},
      {"one second before", kFrom - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FILETIME at = FileTimeOf(c.at);
    CERT_FILTER_CONDITION filter{};
    filter.pReferenceTime = &at;
    EXPECT_EQ(Filter(filter).size(), c.kept ? 1u : 0u);
  }
  CERT_FILTER_CONDITION noTime{};
  EXPECT_EQ(Filter(noTime).size(), 1u);
}

TEST_F(FieldFilters, SignatureAlgorithmPrefix) {
  CertSpec rsa = Named("Rsa"), sm2 = Named("Sm2");
  sm2.sm2 = true;
  Add(rsa);
  Add(sm2);
  // The RSA certificate is expected to be signed with sha256RSA, so only prefixes of that OID keep
  // it, and the two named prefixes separate RSA from SM2.
  struct Case {
    const char* prefix;
    std::vector<std::string> kept;
  } cases[] = {
      {nullptr, {"Rsa", "Sm2"}},         {kRsaSignaturePrefix, {"Rsa"}},
      {kSm2SignaturePrefix, {"Sm2"}},    {"1.2.840.113549.1.1.11", {"Rsa"}},  // sha256RSA itself
      {"1.2.840.113549.1.1.5", {}},       // sha1RSA: not what these are signed with
      {"1.2.840.113549.1.1.1", {"Rsa"}},  // a byte-wise prefix, not a whole arc
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix ? c.prefix : "null");
    CERT_FILTER_CONDITION filter{};
    filter.pszSignatureAlgPrefix = c.prefix;
    EXPECT_EQ(Filter(filter), c.kept);
  }
}

TEST(FilterCertificates, NullRecordPassesEverythingAndKeepsOrder) {
  CertList candidates;
  for (const char* cn : {"Zed", "Amy", "Mid"})
    candidates.push_back(ContextOf(MakeCertificate(Named(cn))));
  CertList out;
  // The unsorted Zed, Amy, Mid order shows that the output follows the candidates rather than the
  // names.
  ASSERT_EQ(FilterCertificates(nullptr, out, candidates), VENK_OK);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"Zed", "Amy", "Mid"}));
  // Each output holds its own reference.
  candidates.clear();
  EXPECT_EQ(Names(out), (std::vector<std::string>{"Zed", "Amy", "Mid"}));
}

TEST(ExtractCertificatesFromStore, NullStoreIsRefused) {
  CertList out;
  EXPECT_EQ(ExtractCertificatesFromStore(nullptr, out), E_INVALIDARG);
  EXPECT_TRUE(out.empty());
}

// The personal store as venkctl leaves it: certificates with and without a
// private key, RSA- and SM2-signed.
class PersonalStore : public venk::test::CertFixture {
 protected:
  // Plain and Sm2Plain go into the store without a key container, Enhanced and Strong are imported
  // with keys under two providers, and Orphan is imported and then loses its container, leaving a
  // provider record that names a container which no longer exists.
  void Fill() {
    CertSpec sm2 = Named("Sm2Plain");
    sm2.sm2 = true;
    StoreAdd(MakeCertificate(Named("Plain")));
    Import(venk::test::kSoftwareCsp, MakeCertificate(Named("Enhanced")), "enhanced", 2);
    Import(venk::test::kStrongCsp, MakeCertificate(Named("Strong")), "strong", 1);
    StoreAdd(MakeCertificate(sm2));
    Import(venk::test::kSoftwareCsp, MakeCertificate(Named("Orphan")), "orphan", 2);
    // ASSERT_EQ inside a void helper only returns from Fill, so the calling test keeps running
    // after a failed delete.
    ASSERT_EQ(venk::test::Venkctl(std::string("container delete '") + venk::test::kSoftwareCsp +
                                  "' orphan"),
              0);
  }

  std::vector<std::string> FromStore(const CERT_FILTER_CONDITION* filter) {
    CertList out;
    EXPECT_EQ(FilterCertificatesfromLocalStore(filter, out), VENK_OK);
    return Names(out);
  }
};

TEST_F(PersonalStore, EmptyStoreGivesEmptyList) {
  CertList out;
  EXPECT_EQ(ExtractCertificatesFromLocalStore(out), VENK_OK);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(FromStore(nullptr).empty());
}

TEST_F(PersonalStore, CspNamesAndPrivateKey) {
  Fill();
  ASSERT_EQ(FromStore(nullptr).size(), 5u);

  // CSP names match case-insensitively and as substrings, an empty list passes everything, and
  // Orphan passes the name test while failing the private-key test, so the name test does not need
  // an acquirable key.
  struct Case {
    const char* what;
    const char16_t* csps;
    DWORD privateKey;
    std::vector<std::string> kept;
  } cases[] = {
      {"two names, any case",
       u"strong cryptographic||ENHANCED CRYPTOGRAPHIC",
       0,
       {"Enhanced", "Strong", "Orphan"}},
      {"one name", u"Strong", 0, {"Strong"}},
      {"no such CSP", u"Token", 0, {}},
      {"empty list", u"", 0, {"Plain", "Enhanced", "Strong", "Sm2Plain", "Orphan"}},
      {"private key required", nullptr, 1, {"Enhanced", "Strong"}},
      {"other values do not require it",
       nullptr,
       2,
       {"Plain", "Enhanced", "Strong", "Sm2Plain", "Orphan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CERT_FILTER_CONDITION filter{};
    filter.pwszCSPNameList = c.csps;
    filter.dwPrivateKeyRequired = c.privateKey;
    EXPECT_EQ(FromStore(&filter), c.kept);
  }
  CertList all;
  ASSERT_EQ(ExtractCertificatesFromLocalStore(all), VENK_OK);
  // The first stored certificate is Plain, which has no provider record, so CheckCSPName reports
  // the missing property rather than a name mismatch.
  EXPECT_EQ(CheckCSPName(all[0].get(), {u"Enhanced"}), CRYPT_E_NOT_FOUND);
}

TEST_F(PersonalStore, SigningCertificateSearch) {
  Fill();
  // A typical signing search: organization match, an acquirable key and an RSA signature keep only
  // the two imported certificates, Orphan failing the key test.
  CERT_FILTER_CONDITION filter{};
  filter.pwszSubjectFilter = u"O=Org";
  filter.dwPrivateKeyRequired = 1;
  filter.pszSignatureAlgPrefix = kRsaSignaturePrefix;
  EXPECT_EQ(FromStore(&filter), (std::vector<std::string>{"Enhanced", "Strong"}));
  filter.pszSignatureAlgPrefix = kSm2SignaturePrefix;
  filter.dwPrivateKeyRequired = 0;
  EXPECT_EQ(FromStore(&filter), std::vector<std::string>{"Sm2Plain"});
}

}  // namespace
