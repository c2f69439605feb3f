/*
 * Tests the certificate query getters against certificates built from a CertSpec by the test
 * helpers and wrapped in contexts. Most cases go through QueryCertContextInfo and check both the
 * variant alternative it fills and the reported length. The provider and container cases need a
 * private key, so they use the fixture to import a key and certificate with venkctl and then look
 * the certificate up by CN in the personal store. The time tests set TZ per case before converting
 * and formatting, and a last test checks FILETIME conversions against a known tick count and round
 * trips.
 */
#include "certificates/CertQueries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "certificates/CertShared.h"
#include "certificates/CertTesting.h"
#include "platform/advapi.h"

namespace {

using venk::test::Bytes;
using venk::test::CertSpec;
using venk::test::ContextOf;
using venk::test::MakeCertificate;

// Expected from both provider-name queries when the certificate carries no key-provider property
// at all, as the Keyless case below shows.
const HRESULT kNoKeyProperty = static_cast<HRESULT>(0x8009200B);

// 2021-03-04 05:06:07 UTC and 2030-06-30 16:00:00 UTC.
constexpr time_t kMarch2021 = 1614834367;
constexpr time_t kJune2030 = 1909065600;

// Each case checks the string alternative and a length one above the text size, because name
// lengths count the terminator.
TEST(QueryCertContextInfo, NamesInEveryFormWithLengthsIncludingTheTerminator) {
  CertSpec spec;
  spec.subject = {{{"C", "CN"}}, {{"O", "Org"}}, {{"CN", "Alice"}}};
  spec.issuer = {{{"C", "CN"}}, {{"O", "Root Org"}, {"OU", "CA"}}, {{"CN", "Issuing CA"}}};
  auto cert = ContextOf(MakeCertificate(spec));
  ASSERT_TRUE(cert);

  struct Case {
    DWORD id;
    std::u16string text;
  } cases[] = {
      {QUERYID_SUBJECT_FULL, u"CN=Alice, O=Org, C=CN"},
      {QUERYID_SUBJECT_SIMPLE, u"Alice, Org, CN"},
      {QUERYID_ISSUER_FULL, u"CN=Issuing CA, OU=CA + O=Root Org, C=CN"},
      {QUERYID_SUBJECT_CN, u"Alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    DWORD length = 0;
    CertQueryValue value;
    ASSERT_EQ(QueryCertContextInfo(length, value, cert.get(), c.id), VENK_OK);
    ASSERT_TRUE(std::holds_alternative<std::u16string>(value));
    EXPECT_EQ(std::get<std::u16string>(value), c.text);
    EXPECT_EQ(length, c.text.size() + 1);
  }
}

// Five parts give 5×3 for "OU=", 4×50 full values, 4×2 for ", " and `last`, so 223 + last: 254,
// 255 and 256 for 31, 32 and 33; six parts run well past 256.
TEST(QueryCertContextInfo, NamesAroundAndPastTheFirstBufferComeWhole) {
  // Texts of 254 to 256 characters sit at the edge of the first read's
  // buffer (256 with the terminator); 331 is past it.
  for (size_t last : {31u, 32u, 33u, 46u}) {
    CertSpec spec;
    spec.subject.clear();
    std::u16string expected;
    // Only the 46 case uses six parts, to go past the first buffer instead of sitting at its edge.
    const size_t parts = last == 46u ? 6 : 5;
    for (size_t i = 0; i < parts; ++i) {
      // Every part is 50 repeats of its own letter except the last, which is `last` long, so a cut
      // or doubled read shows up in the text.
      const std::string value(i + 1 == parts ? last : 50, static_cast<char>('a' + i));
      spec.subject.push_back({{"OU", value}});
      // Prepending because the full form lists the relative names in reverse spec order, as the
      // first test shows ("CN=Alice, O=Org, C=CN").
      expected = u"OU=" + std::u16string(value.begin(), value.end()) +
                 (expected.empty() ? u"" : u", ") + expected;
    }
    SCOPED_TRACE(expected.size());
    auto cert = ContextOf(MakeCertificate(spec));
    ASSERT_TRUE(cert);
    DWORD length = 0;
    CertQueryValue value;
    ASSERT_EQ(QueryCertContextInfo(length, value, cert.get(), QUERYID_SUBJECT_FULL), VENK_OK);
    EXPECT_EQ(std::get<std::u16string>(value), expected);
    EXPECT_EQ(length, expected.size() + 1);
  }
}

// The serial is given most significant byte first and must come back reversed; the same length and
// value variables are reused across queries.
TEST(QueryCertContextInfo, SerialDatesAndSubjectKeyId) {
  CertSpec spec;
  spec.serial = {0x0A, 0x1B, 0x2C};
  spec.notBefore = kMarch2021;
  spec.notAfter = kJune2030;
  spec.subjectKeyId = {1, 2, 3, 4, 5};
  auto cert = ContextOf(MakeCertificate(spec));
  ASSERT_TRUE(cert);

  DWORD length = 0;
  CertQueryValue value;
  ASSERT_EQ(QueryCertContextInfo(length, value, cert.get(), QUERYID_SERIALNUMBER), VENK_OK);
  EXPECT_EQ(std::get<Bytes>(value), (Bytes{0x2C, 0x1B, 0x0A}));  // least significant first
  EXPECT_EQ(length, 3u);

  ASSERT_EQ(QueryCertContextInfo(length, value, cert.get(), QUERYID_FROMDATE), VENK_OK);
  SYSTEMTIME from = std::get<SYSTEMTIME>(value);
  // 16 is the size of the record: eight 16-bit fields.
  EXPECT_EQ(length, 16u);
  // wDayOfWeek must be filled in by the getter: 2021-03-04 is a Thursday, so 4.
  EXPECT_EQ((std::vector<int>{from.wYear, from.wMonth, from.wDay, from.wDayOfWeek, from.wHour,
                              from.wMinute, from.wSecond}),
            (std::vector<int>{2021, 3, 4, 4, 5, 6, 7}));

  ASSERT_EQ(QueryCertContextInfo(length, value, cert.get(), QUERYID_TODATE), VENK_OK);
  SYSTEMTIME to = std::get<SYSTEMTIME>(value);
  EXPECT_EQ((std::vector<int>{to.wYear, to.wMonth, to.wDay, to.wHour, to.wMinute}),
            (std::vector<int>{2030, 6, 30, 16, 0}));

  ASSERT_EQ(QueryCertContextInfo(length, value, cert.get(), QUERYID_SUBJECTKEYID), VENK_OK);
  EXPECT_EQ(std::get<Bytes>(value), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(length, 5u);
}

// The first octet holds digitalSignature at 0x80 down to encipherOnly at 0x01; keyAgreement 0x08
// plus encipherOnly 0x01 gives 0x09, while decipherOnly sits in the second octet and adds nothing.
TEST(QueryCertContextInfo, KeyUsageIsTheFirstOctet) {
  struct Case {
    const char* usage;
    HRESULT hr;
    DWORD bits;
  } cases[] = {
      {"digitalSignature", VENK_OK, 0x80},
      {"digitalSignature,nonRepudiation", VENK_OK, 0xC0},
      {"keyEncipherment,dataEncipherment", VENK_OK, 0x30},
      {"keyCertSign,cRLSign", VENK_OK, 0x06},
      {"keyAgreement,encipherOnly", VENK_OK, 0x09},
      {"keyAgreement,decipherOnly", VENK_OK, 0x08},  // the ninth bit is not reported
      {"decipherOnly", VENK_OK, 0x00},
      {"", VENK_E_NO_KEY_USAGE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    CertSpec spec;
    spec.keyUsage = c.usage;
    auto cert = ContextOf(MakeCertificate(spec));
    DWORD length = 0;
    CertQueryValue value;
    ASSERT_EQ(QueryCertContextInfo(length, value, cert.get(), QUERYID_KEYUSAGE), c.hr);
    // An empty usage string leaves the extension out, and the error must leave the variant in its
    // default monostate.
    if (c.hr != VENK_OK) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(value));
      continue;
    }
    EXPECT_EQ(std::get<DWORD>(value), c.bits);
    EXPECT_EQ(length, 4u);
  }
}

// Ids 0, 12 and the largest DWORD all fall outside 1 to 11; the preset 77 and "kept" reveal any
// write.
TEST(QueryCertContextInfo, UnknownIdsTouchNothing) {
  auto cert = ContextOf(MakeCertificate({}));
  for (DWORD id : {0u, 12u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    DWORD length = 77;
    CertQueryValue value = std::u16string(u"kept");
    EXPECT_EQ(QueryCertContextInfo(length, value, cert.get(), id), VENK_E_QUERY_TYPE);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(std::get<std::u16string>(value), u"kept");
  }
}

// A null value pointer asks only whether the extension exists; on failure a supplied vector keeps
// its old content.
TEST(GetCertSubjectKeyID, PresenceTestWithoutValue) {
  CertSpec with;
  with.subjectKeyId = {9, 9};
  auto present = ContextOf(MakeCertificate(with));
  auto absent = ContextOf(MakeCertificate({}));
  DWORD length = 0;
  EXPECT_EQ(GetCertSubjectKeyID(present.get(), nullptr, length), VENK_OK);
  EXPECT_EQ(GetCertSubjectKeyID(absent.get(), nullptr, length), VENK_E_NO_SUBJECT_KEY_ID);
  Bytes value{7};
  EXPECT_EQ(GetCertSubjectKeyID(absent.get(), &value, length), VENK_E_NO_SUBJECT_KEY_ID);
  EXPECT_EQ(value, Bytes{7});
}

// With no CN the getter returns the organization here; 9 is its 8 characters plus the terminator.
TEST(GetCertCN, FallsBackWhenThereIsNoCommonName) {
  CertSpec spec;
  spec.subject = {{{"C", "CN"}}, {{"O", "Only Org"}}};
  auto cert = ContextOf(MakeCertificate(spec));
  std::u16string cn;
  DWORD length = 0;
  ASSERT_EQ(GetCertCN(cert.get(), cn, length), VENK_OK);
  EXPECT_EQ(cn, u"Only Org");
  EXPECT_EQ(length, 9u);
}

// Provider and container names come through the certificate's private key.
class KeyProviderQueries : public venk::test::CertFixture {
 protected:
  // The personal store's certificate whose subject CN is `cn`.
  UniqueCertContext FromStore(const std::u16string& cn) {
    // Opened read-only, since the lookup only enumerates.
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY");
    UniqueCertContext found;
    // Each enumeration call takes the previous context back, so a match must be duplicated to
    // outlive the loop.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
         c = CertEnumCertificatesInStore(store, c)) {
      std::u16string name;
      DWORD length = 0;
      // Every matching certificate replaces the earlier one, so the last match in enumeration
      // order is returned.
      if (GetCertCN(c, name, length) == VENK_OK && name == cn)
        found.reset(CertDuplicateCertificateContext(c));
    }
    // The duplicated context holds its own reference and stays valid after the store is closed.
    CertCloseStore(store, 0);
    return found;
  }

  static CertSpec Named(const std::string& cn) {
    CertSpec spec;
    spec.subject = {{{"CN", cn}}};
    return spec;
  }
};

TEST_F(KeyProviderQueries, NamesOfTheKeyHoldingProvider) {
  // A "Microsoft" CSP registers the imported certificate in the personal store, which FromStore
  // searches.
  Import(venk::test::kSoftwareCsp, MakeCertificate(Named("Keyed")), "keyed-container", 2);
  auto cert = FromStore(u"Keyed");
  ASSERT_TRUE(cert);

  const std::u16string provider = venk::test::U16(venk::test::kSoftwareCsp);
  struct Case {
    DWORD id;
    std::u16string text;
  } cases[] = {
      {QUERYID_PROVIDERNAME, provider},
      {QUERYID_CONTAINERNAME, u"keyed-container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    DWORD length = 0;
    CertQueryValue value;
    ASSERT_EQ(QueryCertContextInfo(length, value, cert.get(), c.id), VENK_OK);
    EXPECT_EQ(std::get<std::u16string>(value), c.text);
    // Unlike the name getters, these lengths leave out the terminator.
    EXPECT_EQ(length, c.text.size());  // without the terminator
  }

  DWORD size = 0;
  std::vector<uint8_t> record;
  ASSERT_EQ(GetCertificateContextProperty(size, cert.get(), record), VENK_OK);
  // The reported size matches the whole buffer, since the string pointers in the record point into
  // it.
  EXPECT_EQ(size, record.size());
  EXPECT_EQ(std::u16string(KeyProvInfoOf(record)->pwszProvName), provider);
  EXPECT_EQ(std::u16string(KeyProvInfoOf(record)->pwszContainerName), u"keyed-container");
  EXPECT_EQ(KeyProvInfoOf(record)->dwKeySpec, 2u);
}

// Keyless is stored without any key-provider property; Orphan keeps a property whose container is
// then deleted.
TEST_F(KeyProviderQueries, NoReachableKeyFailsWithThePlatformError) {
  StoreAdd(MakeCertificate(Named("Keyless")));
  Import(venk::test::kSoftwareCsp, MakeCertificate(Named("Orphan")), "orphan-container", 1);
  ASSERT_EQ(venk::test::Venkctl(std::string("container delete '") + venk::test::kSoftwareCsp +
                                "' orphan-container"),
            0);

  struct Case {
    std::u16string cn;
    HRESULT hr;
  } cases[] = {
      {u"Keyless", kNoKeyProperty},
      {u"Orphan", NTE_BAD_KEYSET},  // the property names a deleted container
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cn.begin(), c.cn.end()));
    auto cert = FromStore(c.cn);
    ASSERT_TRUE(cert);
    for (DWORD id : {QUERYID_PROVIDERNAME, QUERYID_CONTAINERNAME}) {
      // Failing getters must not touch the value; length is preset so a run can be inspected.
      DWORD length = 5;
      CertQueryValue value;
      EXPECT_EQ(QueryCertContextInfo(length, value, cert.get(), id), c.hr);
      EXPECT_TRUE(std::holds_alternative<std::monostate>(value));
    }
  }
  // The raw property read reports the platform's not-found code and leaves the buffer empty,
  // unlike the provider queries above.
  DWORD size = 0;
  std::vector<uint8_t> record;
  EXPECT_EQ(GetCertificateContextProperty(size, FromStore(u"Keyless").get(), record),
            CRYPT_E_NOT_FOUND);
  EXPECT_TRUE(record.empty());
}

// Fields run year, month, day of week, day, hour, minute, second, milliseconds; day of week and
// milliseconds never reach the text.
TEST(GetTimeString, ZeroPaddedTwentyFourHourText) {
  SYSTEMTIME t{2021, 3, 4, 4, 5, 6, 7, 890};
  std::u16string text = u"previous content";
  ASSERT_EQ(GetTimeString(text, &t), VENK_OK);
  EXPECT_EQ(text, u"2021-03-04 05:06:07");
  t = {1999, 12, 5, 31, 23, 59, 58, 0};
  ASSERT_EQ(GetTimeString(text, &t), VENK_OK);
  EXPECT_EQ(text, u"1999-12-31 23:59:58");
  // The null case comes after the successful calls, so the last good text remains in `text`.
  EXPECT_EQ(GetTimeString(text, nullptr), E_INVALIDARG);
}

// Sets TZ for one test and puts the old value back.
class LocalTime : public ::testing::Test {
 protected:
  // Both whether TZ existed and its value are kept, so TearDown can restore an unset TZ as unset.
  void SetUp() override {
    if (const char* old = getenv("TZ")) saved_ = old;
    had_ = getenv("TZ") != nullptr;
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    // tzset makes the C library reread TZ, so later tests see the restored zone.
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

// POSIX zone strings put the offset west of UTC: CST-8 is UTC+8, so 16:00 on June 30 becomes 00:00
// on July 1; EST5 moves New Year's Day back into 2020.
TEST_F(LocalTime, RulesOfTheZoneOnThatDate) {
  struct Case {
    const char* zone;
    SYSTEMTIME utc;
    const char16_t* local;
  } cases[] = {
      {"UTC0", {2021, 3, 4, 4, 5, 6, 7, 0}, u"2021-03-04 05:06:07"},
      {"CST-8", {2030, 6, 0, 30, 16, 0, 0, 0}, u"2030-07-01 00:00:00"},
      {"EST5", {2021, 1, 0, 1, 3, 0, 0, 0}, u"2020-12-31 22:00:00"},
      // Daylight saving applies in July and not in January.
      {"CET-1CEST,M3.5.0,M10.5.0/3", {2021, 1, 0, 15, 12, 0, 0, 0}, u"2021-01-15 13:00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", {2021, 7, 0, 15, 12, 0, 0, 0}, u"2021-07-15 14:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    // Set before each conversion, so the converter must pick up the current TZ on every call.
    setenv("TZ", c.zone, 1);
    SYSTEMTIME t = c.utc;
    ASSERT_EQ(ConvertUTCtimetoLocalTime(t), VENK_OK);
    std::u16string text;
    ASSERT_EQ(GetTimeString(text, &t), VENK_OK);
    EXPECT_EQ(text, c.local);
  }
}

// Month 13, April 31, February 29 of a non-leap year, hour 24, and a year before the 1601 FILETIME
// epoch.
TEST_F(LocalTime, RecordsThatAreNoDateAreRefused) {
  setenv("TZ", "UTC0", 1);
  // Invalid records: no such month, day, hour or leap day.
  const SYSTEMTIME invalid[] = {
      {2021, 13, 0, 1, 0, 0, 0, 0}, {2021, 4, 0, 31, 0, 0, 0, 0}, {2021, 2, 0, 29, 0, 0, 0, 0},
      {2021, 1, 0, 1, 24, 0, 0, 0}, {1600, 1, 0, 1, 0, 0, 0, 0},
  };
  for (const SYSTEMTIME& bad : invalid) {
    SCOPED_TRACE(bad.wYear * 10000 + bad.wMonth * 100 + bad.wDay);
    SYSTEMTIME t = bad;
    EXPECT_EQ(ConvertUTCtimetoLocalTime(t), E_INVALIDARG);
    // Only the month is checked as evidence that a refused record stays unchanged.
    EXPECT_EQ(t.wMonth, bad.wMonth);
  }
  SYSTEMTIME leap{2024, 2, 0, 29, 0, 0, 0, 0};
  EXPECT_EQ(ConvertUTCtimetoLocalTime(leap), VENK_OK);
  // The input left day of week at 0; success recomputes it.
  EXPECT_EQ(leap.wDayOfWeek, 4);  // a Thursday
}

TEST(FileTimeConversion, RoundTripsAndKnownPoints) {
  FILETIME epoch{};
  ASSERT_TRUE(SystemTimeToFileTimeUtc({1970, 1, 4, 1, 0, 0, 0, 0}, epoch));
  // 369 years from 1601 to 1970 are 134774 days, × 86400 s × 10^7 ticks = 116444736000000000.
  EXPECT_EQ((uint64_t{epoch.dwHighDateTime} << 32) | epoch.dwLowDateTime, 116444736000000000ull);
  for (SYSTEMTIME t :
       {SYSTEMTIME{1601, 1, 1, 1, 0, 0, 0, 0}, SYSTEMTIME{2000, 2, 2, 29, 1, 2, 3, 4},
        SYSTEMTIME{2038, 1, 2, 19, 3, 14, 8, 999}}) {
    SCOPED_TRACE(t.wYear);
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTimeUtc(t, ft));
    SYSTEMTIME back = FileTimeToSystemTimeUtc(ft);
    // A byte comparison covers day of week and milliseconds too, so each input carries its true
    // weekday: Monday, Tuesday and Tuesday.
    EXPECT_EQ(std::memcmp(&back, &t, sizeof(t)), 0);
  }
}

}  // namespace
