/*
 * Tests record creation, duplication and freeing, then walks fixture CSPs whose containers hold
 * certificates beside their keys. The container tests check that the walk visits every container
 * with key exchange first, that filters apply only the certificate-field tests, and that
 * certificates the personal store already ties to their keys are skipped. They also check the "||"
 * CSP lists and the case-sensitive skip of names containing "Microsoft". The SM2 tests filter
 * token certificates by signature algorithm and subject, and the last fixture empties the provider
 * registry so that CSP-name enumeration sees only the providers the test installs.
 */
#include "certificates/ContainerCerts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "certificates/CertQueries.h"
#include "certificates/CertShared.h"
#include "certificates/CertTesting.h"
#include "foundation/Misc.h"
#include "platform/advapi.h"
#include "platform/csp_admin.h"
#include "platform/registry.h"

namespace {

using venk::test::CertSpec;
using venk::test::ContextOf;
using venk::test::MakeCertificate;
using venk::test::U16;

CertSpec Named(const std::string& cn) {
  CertSpec spec;
  // CnOf reads back the CN given here, and the tests compare records by it.
  spec.subject = {{{"O", "Org"}}, {{"CN", cn}}};
  return spec;
}

std::string CnOf(PCCERT_CONTEXT cert) {
  std::u16string cn;
  DWORD length = 0;
  GetCertCN(cert, cn, length);
  // Each UTF-16 unit is cast to char, so only ASCII names compare correctly. The length from
  // GetCertCN is not used.
  return std::string(cn.begin(), cn.end());
}

std::string Narrow(const char16_t* s) {
  std::u16string w(s);
  return std::string(w.begin(), w.end());
}

// "CSP/container" -> (key spec, subject CN) in the order the walk found them.
using ContainerWalkFound = std::map<std::string, std::vector<std::pair<DWORD, std::string>>>;

// std::map sorts containers by name, so a comparison ignores the order between containers. The
// vectors keep the order within a container, which is how the key-exchange-first rule is checked.
ContainerWalkFound CollectRecords(const UnregisteredCertList& list) {
  ContainerWalkFound found;
  for (const UniqueUnregisteredCert& r : list)
    found[Narrow(r->wszCSPName) + "/" + Narrow(r->wszContainerName)].emplace_back(
        r->dwKeySpec, CnOf(r->pCertContext));
  return found;
}

TEST(UnregisteredCertContext, CreateCopiesNamesAndHoldsItsOwnReference) {
  UniqueUnregisteredCert record;
  {
    // The certificate is freed when this block ends, so reading it afterwards shows that the
    // record holds its own reference.
    auto cert = ContextOf(MakeCertificate(Named("Held")));
    ASSERT_EQ(
        CertCreateUnregisteredCertContext(u"container", u"P1", cert.get(), AT_SIGNATURE, record),
        VENK_OK);
  }
  EXPECT_EQ(std::u16string(record->wszCSPName), u"P1");
  EXPECT_EQ(std::u16string(record->wszContainerName), u"container");
  EXPECT_EQ(record->dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
  EXPECT_EQ(CnOf(record->pCertContext), "Held");

  UniqueUnregisteredCert copy;
  ASSERT_EQ(CertDuplicateUnregisteredCertContext(record.get(), copy), VENK_OK);
  ASSERT_NE(copy.get(), record.get());
  // Dropping the source before reading the copy shows that the copy needs nothing from it.
  record.reset();
  EXPECT_EQ(std::u16string(copy->wszCSPName), u"P1");
  EXPECT_EQ(std::u16string(copy->wszContainerName), u"container");
  EXPECT_EQ(copy->dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
  EXPECT_EQ(CnOf(copy->pCertContext), "Held");
  CertFreeUnregisteredCertContext(nullptr);  // ignored
}

TEST(UnregisteredCertContext, NamesUpTo259Characters) {
  auto cert = ContextOf(MakeCertificate({}));
  // 259 units plus the terminator fill the 260-unit field exactly. 260 units do not fit.
  const std::u16string longest(259, u'n'), tooLong(260, u'n');
  UniqueUnregisteredCert record;
  // The key spec is not checked by the create call, so any value is accepted.
  ASSERT_EQ(
      CertCreateUnregisteredCertContext(longest.c_str(), longest.c_str(), cert.get(), 1, record),
      VENK_OK);
  EXPECT_EQ(std::u16string(record->wszContainerName), longest);

  // Invalid arguments: each leaves the output alone.
  struct Case {
    const char* what;
    const char16_t* container;
    const char16_t* csp;
    PCCERT_CONTEXT cert;
  } invalid[] = {
      {"no certificate", u"c", u"P1", nullptr},
      {"no CSP name", u"c", nullptr, cert.get()},
      {"empty CSP name", u"c", u"", cert.get()},
      {"no container name", nullptr, u"P1", cert.get()},
      {"empty container name", u"", u"P1", cert.get()},
      {"CSP name too long", u"c", tooLong.c_str(), cert.get()},
      {"container name too long", tooLong.c_str(), u"P1", cert.get()},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.what);
    UniqueUnregisteredCert out;
    EXPECT_EQ(CertCreateUnregisteredCertContext(c.container, c.csp, c.cert, 2, out), E_INVALIDARG);
    // Validation comes before allocation, so a rejected call never fills `out`.
    EXPECT_FALSE(out);
  }
}

TEST(UnregisteredCertContext, DuplicateOfAnInvalidRecordLeavesTheSourceUsable) {
  auto cert = ContextOf(MakeCertificate(Named("Source")));
  UniqueUnregisteredCert record;
  ASSERT_EQ(CertCreateUnregisteredCertContext(u"c", u"P1", cert.get(), 1, record), VENK_OK);
  // A blanked container name makes the create call inside the duplicate reject the record.
  record->wszContainerName[0] = u'\0';
  UniqueUnregisteredCert copy;
  EXPECT_EQ(CertDuplicateUnregisteredCertContext(record.get(), copy), E_INVALIDARG);
  EXPECT_FALSE(copy);
  EXPECT_EQ(CnOf(record->pCertContext), "Source");
  EXPECT_EQ(CertDuplicateUnregisteredCertContext(nullptr, copy), E_INVALIDARG);
}

// Token CSPs P1 and P2 keep certificates with their keys (venkctl import);
// P3 has no containers.
class ContainerWalk : public venk::test::CertFixture {
 protected:
  using Found = ContainerWalkFound;

  void SetUp() override {
    // P1 has a signature-only container, a container with both keys and a key-exchange-only
    // container. P2 has one signature certificate whose key usage is keyEncipherment, and P3 has
    // no containers.
    AddCsp("P1", "rsa-token");
    AddCsp("P2", "rsa-token");
    AddCsp("P3", "software-rsa");
    Import("P1", MakeCertificate(Named("SigOnly")), "s", AT_SIGNATURE);
    Import("P1", MakeCertificate(Named("BothX")), kLongContainer, AT_KEYEXCHANGE);
    Import("P1", MakeCertificate(Named("BothS")), kLongContainer, AT_SIGNATURE);
    Import("P1", MakeCertificate(Named("KxOnly")), "middle-name", AT_KEYEXCHANGE);
    CertSpec encipher = Named("Other");
    encipher.keyUsage = "keyEncipherment";
    Import("P2", MakeCertificate(encipher), "p2-container", AT_SIGNATURE);
  }

  static Found Collect(const UnregisteredCertList& list) { return CollectRecords(list); }

  // A certificate with its key in a container of a CSP whose name marks it
  // as the platform's own (venkctl would register such a certificate in the
  // personal store instead, so the key parameter is set directly).
  void KeepInContainer(const std::u16string& csp, const std::u16string& container,
                       const venk::test::Bytes& der) {
    UniqueHCryptProv prov;
    // CRYPT_NEWKEYSET creates the container. The imported key gets the certificate as its
    // KP_CERTIFICATE parameter, which the container walk reads back.
    ASSERT_TRUE(CryptAcquireContextW(prov.put(), container.c_str(), csp.c_str(), PROV_RSA_FULL,
                                     CRYPT_NEWKEYSET));
    std::vector<uint8_t> blob;
    ASSERT_EQ(CspPrivateKeyBlob(venk::test::TestRsaKey(), CALG_RSA_SIGN, &blob), 0u);
    UniqueHCryptKey key;
    ASSERT_TRUE(
        CryptImportKey(prov.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0, key.put()));
    ASSERT_TRUE(CryptSetKeyParam(key.get(), KP_CERTIFICATE, der.data(), 0));
  }

  static constexpr char kLongContainer[] = "both-keys-in-a-container-with-a-much-longer-name";
  // The container names have three different lengths, which exercises the name buffer sized by the
  // longest name and cleared on every pass.
  const Found kP1 = {
      {"P1/s", {{AT_SIGNATURE, "SigOnly"}}},
      {std::string("P1/") + kLongContainer, {{AT_KEYEXCHANGE, "BothX"}, {AT_SIGNATURE, "BothS"}}},
      {"P1/middle-name", {{AT_KEYEXCHANGE, "KxOnly"}}},
  };
  const Found kP2 = {{"P2/p2-container", {{AT_SIGNATURE, "Other"}}}};
};

TEST_F(ContainerWalk, EveryContainerKeyExchangeFirst) {
  UnregisteredCertList list;
  ASSERT_EQ(FilterUnregisteredCertificatesfromSpecifiedCSP(u"P1", nullptr, list), VENK_OK);
  // The count is 1 + 2 + 1 records, one for each key that holds a certificate.
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(Collect(list), kP1);
  // Appends to what the list holds.
  ASSERT_EQ(FilterUnregisteredCertificatesfromSpecifiedCSP(u"P2", nullptr, list), VENK_OK);
  // The list grows from 4 to 5, so the second walk appends without clearing.
  EXPECT_EQ(list.size(), 5u);
  RemoveAllUnregisteredCertificates(list);
  EXPECT_TRUE(list.empty());
}

TEST_F(ContainerWalk, FieldTestsOnlyWithoutCspNameOrPrivateKey) {
  struct Case {
    const char* what;
    CERT_FILTER_CONDITION filter;
    std::vector<std::string> kept;
  } cases[] = {
      {"subject", {.pwszSubjectFilter = u"CN=Both"}, {"BothX", "BothS"}},
      {"subject alternatives", {.pwszSubjectFilter = u"sigonly#kxonly"}, {"KxOnly", "SigOnly"}},
      {"CSP names are not tested",
       {.pwszCSPNameList = u"no such CSP"},
       {"BothS", "BothX", "KxOnly", "SigOnly"}},
      {"private key is not tested",
       {.dwPrivateKeyRequired = 1},
       {"BothS", "BothX", "KxOnly", "SigOnly"}},
      {"SM2 prefix", {.pszSignatureAlgPrefix = kSm2SignaturePrefix}, {}},
      {"key usage", {.dwKeyUsage = 0x80}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnregisteredCertList list;
    ASSERT_EQ(FilterUnregisteredCertificatesfromSpecifiedCSP(u"P1", &c.filter, list), VENK_OK);
    std::vector<std::string> kept;
    for (const auto& r : list) kept.push_back(CnOf(r->pCertContext));
    // Sorting removes the order between containers, which these cases do not check.
    std::sort(kept.begin(), kept.end());
    auto expected = c.kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
  }
}

TEST_F(ContainerWalk, OneContainerAndItsErrors) {
  UniqueUnregisteredCert record;
  ASSERT_EQ(GetUnregisteredCertfromContainer(u"P1", u"s", AT_SIGNATURE, record), VENK_OK);
  EXPECT_EQ(CnOf(record->pCertContext), "SigOnly");
  EXPECT_EQ(record->dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));

  struct Case {
    const char* what;
    const char16_t* csp;
    const char16_t* container;
    DWORD spec;
    HRESULT hr;
  } failing[] = {
      {"no CSP name", nullptr, u"s", AT_SIGNATURE, E_INVALIDARG},
      {"empty CSP name", u"", u"s", AT_SIGNATURE, E_INVALIDARG},
      {"no container name", u"P1", nullptr, AT_SIGNATURE, E_INVALIDARG},
      {"empty container name", u"P1", u"", AT_SIGNATURE, E_INVALIDARG},
      {"unknown CSP", u"P9", u"s", AT_SIGNATURE, NTE_KEYSET_NOT_DEF},
      {"missing container", u"P1", u"none", AT_SIGNATURE, NTE_BAD_KEYSET},
      {"empty key slot", u"P1", u"s", AT_KEYEXCHANGE, NTE_NO_KEY},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.what);
    UniqueUnregisteredCert out;
    EXPECT_EQ(GetUnregisteredCertfromContainer(c.csp, c.container, c.spec, out), c.hr);
    EXPECT_FALSE(out);
  }
}

// A copy of a container certificate in the personal store, with a
// key-provider record naming `container` of P1 (none when empty).
void AddToPersonalStore(const venk::test::Bytes& der, const char16_t* container) {
  UniqueCertStore store(
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY"));
  ASSERT_TRUE(store);
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store.get(), kCertEncoding, der.data(),
                                               static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, &added));
  UniqueCertContext held(added);
  // Here the store copy has no key-provider record, and `held` frees the context.
  if (container[0] == u'\0') return;
  std::u16string name(container), csp(u"P1");
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = name.data();
  info.pwszProvName = csp.data();
  info.dwProvType = PROV_RSA_FULL;
  info.dwKeySpec = AT_SIGNATURE;
  ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
}

// A container certificate the personal store already registers with its key
// is not an unregistered one; a store copy that does not reach a key is.
TEST_F(ContainerWalk, CertificatesRegisteredInThePersonalStoreSkipped) {
  struct Case {
    const char* container;
    const char16_t* storeContainer;  // the store copy's key record
    HRESULT hr;
  } cases[] = {
      {"registered", u"registered", VENK_E_CERT_REGISTERED},
      {"no-key-record", u"", VENK_OK},
      {"record-of-a-missing-container", u"gone", VENK_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container);
    const venk::test::Bytes der = MakeCertificate(Named(c.container));
    Import("P1", der, c.container, AT_SIGNATURE);
    AddToPersonalStore(der, c.storeContainer);
    const std::u16string container = U16(c.container);
    UniqueUnregisteredCert record;
    EXPECT_EQ(GetUnregisteredCertfromContainer(u"P1", container.c_str(), AT_SIGNATURE, record),
              c.hr);
    EXPECT_EQ(c.hr == VENK_OK, record != nullptr);

    UnregisteredCertList list;
    // The walk skips a registered certificate silently and still returns VENK_OK. The baseline P1
    // containers are found each time.
    ASSERT_EQ(FilterUnregisteredCertificatesfromSpecifiedCSP(u"P1", nullptr, list), VENK_OK);
    Found found = Collect(list);
    EXPECT_EQ(c.hr == VENK_OK, found.count(std::string("P1/") + c.container) == 1);
    for (const auto& [name, keys] : kP1) EXPECT_EQ(found[name], keys) << name;
  }
}

TEST_F(ContainerWalk, SpecifiedCspErrors) {
  UnregisteredCertList list;
  EXPECT_EQ(FilterUnregisteredCertificatesfromSpecifiedCSP(nullptr, nullptr, list), E_INVALIDARG);
  EXPECT_EQ(FilterUnregisteredCertificatesfromSpecifiedCSP(u"", nullptr, list), E_INVALIDARG);
  // The unknown CSP fails when the provider is acquired. The empty CSP P3 ends its enumeration at
  // once and returns VENK_OK with nothing added.
  EXPECT_EQ(FilterUnregisteredCertificatesfromSpecifiedCSP(u"P9", nullptr, list),
            NTE_KEYSET_NOT_DEF);
  EXPECT_EQ(FilterUnregisteredCertificatesfromSpecifiedCSP(u"P3", nullptr, list), VENK_OK);
  EXPECT_TRUE(list.empty());
}

TEST_F(ContainerWalk, CspListsSkipMicrosoftNames) {
  AddCsp("Microsoft Token", "rsa-token");
  KeepInContainer(u"Microsoft Token", u"ms", MakeCertificate(Named("Skipped")));
  {
    // Searched alone, the CSP gives its certificate: only the name skips it.
    UnregisteredCertList alone;
    ASSERT_EQ(FilterUnregisteredCertificatesfromSpecifiedCSP(u"Microsoft Token", nullptr, alone),
              VENK_OK);
    ASSERT_EQ(Collect(alone), (Found{{"Microsoft Token/ms", {{AT_SIGNATURE, "Skipped"}}}}));
  }

  AddCsp("Token by microsoft", "rsa-token");
  Import("Token by microsoft", MakeCertificate(Named("Lower")), "lc", AT_SIGNATURE);
  // A lowercase "microsoft" does not trigger the skip.
  const Found kLowerCase = {{"Token by microsoft/lc", {{AT_SIGNATURE, "Lower"}}}};
  Found everyOne = kP1;
  everyOne.insert(kP2.begin(), kP2.end());
  everyOne.insert(kLowerCase.begin(), kLowerCase.end());
  struct Case {
    const char* what;
    const char16_t* list;
    Found found;
  } cases[] = {
      {"one CSP", u"P1", kP1},
      {"Microsoft name skipped", u"P2||Microsoft Token", kP2},
      {"the platform's CSP skipped", u"P2||Microsoft Base Cryptographic Provider v1.0", kP2},
      {"the skip is case-sensitive", u"Token by microsoft", kLowerCase},
      {"unknown CSP passed over", u"P9||P2", kP2},
      {"empty list searches none", u"", {}},
      {"an empty name ends the list", u"P2||||P1", kP2},
      {"every installed CSP", nullptr, everyOne},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnregisteredCertList list;
    ASSERT_EQ(FilterUnregisteredCertificatesfromCSP(c.list, nullptr, list), VENK_OK);
    EXPECT_EQ(Collect(list), c.found);
  }
}

// The SM2 token keeps SM2 certificates with their keys only.
class Sm2Token : public venk::test::CertFixture {
 protected:
  static constexpr char kToken[] = "Quilm SM2 Token Cryptographic Service Provider";
  static CertSpec Sm2Named(const std::string& cn) {
    CertSpec spec = Named(cn);
    // These certificates have an SM2 key and digitalSignature usage, so they pass the SM2 prefix
    // filter that the RSA certificate in P1 fails.
    spec.sm2 = true;
    spec.keyUsage = "digitalSignature";
    return spec;
  }
};

TEST_F(Sm2Token, ContainerCertificatesFoundForSigning) {
  AddCsp("P1", "rsa-token");
  Import("P1", MakeCertificate(Named("RsaInToken")), "rsa", AT_SIGNATURE);
  Import(kToken, MakeCertificate(Sm2Named("Sm2Sign")), "sm2-pair", AT_SIGNATURE, true);
  Import(kToken, MakeCertificate(Sm2Named("Sm2Exchange")), "sm2-pair", AT_KEYEXCHANGE, true);
  Import(kToken, MakeCertificate(Sm2Named("Sm2Alone")), "sm2-alone", AT_SIGNATURE, true);

  const std::string pair = std::string(kToken) + "/sm2-pair";
  const std::string alone = std::string(kToken) + "/sm2-alone";
  CERT_FILTER_CONDITION sm2Only;
  sm2Only.pszSignatureAlgPrefix = kSm2SignaturePrefix;
  CERT_FILTER_CONDITION bySubject = sm2Only;
  // This filter keeps the SM2 prefix test and adds subject alternatives. "RsaInToken" fails the
  // SM2 test, so only "Sm2Alone" is left.
  bySubject.pwszSubjectFilter = u"CN=Sm2Alone#CN=RsaInToken";
  struct Case {
    const char* what;
    const CERT_FILTER_CONDITION* filter;
    ContainerWalkFound found;
  } cases[] = {
      {"SM2 family",
       &sm2Only,
       {{pair, {{AT_KEYEXCHANGE, "Sm2Exchange"}, {AT_SIGNATURE, "Sm2Sign"}}},
        {alone, {{AT_SIGNATURE, "Sm2Alone"}}}}},
      {"subject among SM2", &bySubject, {{alone, {{AT_SIGNATURE, "Sm2Alone"}}}}},
      {"no filter",
       nullptr,
       {{pair, {{AT_KEYEXCHANGE, "Sm2Exchange"}, {AT_SIGNATURE, "Sm2Sign"}}},
        {alone, {{AT_SIGNATURE, "Sm2Alone"}}},
        {"P1/rsa", {{AT_SIGNATURE, "RsaInToken"}}}}},
  };
  // The list searches P1 and the SM2 token together, so the SM2 filter is what removes P1's RSA
  // certificate.
  const std::u16string list = U16(std::string("P1||") + kToken);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnregisteredCertList found;
    ASSERT_EQ(FilterUnregisteredCertificatesfromCSP(list.c_str(), c.filter, found), VENK_OK);
    EXPECT_EQ(CollectRecords(found), c.found);
  }
}

// A machine whose only providers are the ones a test installs.
class CspNames : public venk::test::CertFixture {
 protected:
  void SetUp() override {
    // The first listing puts the platform's providers in place; then they go.
    std::u16string all;
    ASSERT_EQ(GetAllCSPName(all), VENK_OK);
    std::vector<std::u16string> names;
    SplitStrings(all.c_str(), names);
    HKEY raw = nullptr;
    // Each provider's key under Defaults\Provider is deleted, so later enumerations see only the
    // providers that a test installs.
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider",
                      0, KEY_ALL_ACCESS, &raw),
        0);
    UniqueHKey providers(raw);
    for (const std::u16string& name : names)
      ASSERT_EQ(RegDeleteTreeW(providers.get(), name.c_str()), 0);
  }
};

TEST_F(CspNames, InstalledProvidersJoinedInOrder) {
  // The "stale" value is replaced by an empty string, which shows that the output is overwritten
  // rather than appended to.
  std::u16string names = u"stale";
  ASSERT_EQ(GetAllCSPName(names), VENK_OK);
  EXPECT_EQ(names, u"");
  AddCsp("P1", "rsa-token");
  AddCsp("P2", "software-rsa");
  AddCsp("P3", "sm2-token");
  ASSERT_EQ(GetAllCSPName(names), VENK_OK);
  // The names come back in enumeration order, joined by "||" with no separator at either end.
  EXPECT_EQ(names, u"P1||P2||P3");
}

}  // namespace
