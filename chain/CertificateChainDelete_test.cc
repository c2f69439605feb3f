// Removal of withdrawn CA certificates: which copies go from the "CA" stores
// and the trusted-root registry location, and how the lists are read.
#include "chain/CertificateChainDelete.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "chain/ChainTesting.h"
#include "resources/ChainIds.h"
#include "resources/Resources.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"

namespace {

using venk::test::CertSpec;
using venk::test::MakeCertificate;
using venk::test::Sha1Hex;
using venk::test::StoreThumbprints;
using Bytes = std::vector<uint8_t>;
using Set = std::set<std::string>;

// Builds an encoded certificate with subject C=CN, O=Old, CN=<cn> and the fixed issuer that
// kIssuer spells out; only the common name and the serial vary.
Bytes Intermediate(const std::string& cn, std::vector<uint8_t> serial) {
  CertSpec spec;
  spec.subject = {{{"C", "CN"}}, {{"O", "Old"}}, {{"CN", cn}}};
  spec.issuer = {{{"C", "CN"}}, {{"O", "Old"}}, {{"CN", "Old Root"}}};
  spec.serial = std::move(serial);
  return MakeCertificate(spec);
}

// Same subject shape as Intermediate, with only the subject set.
Bytes Root(const std::string& cn, std::vector<uint8_t> serial) {
  CertSpec spec;
  spec.subject = {{{"C", "CN"}}, {{"O", "Old"}}, {{"CN", cn}}};
  spec.serial = std::move(serial);
  return MakeCertificate(spec);
}

// CERT_STORE_ADD_NEW makes a second add of the same certificate to one store fail the assertion;
// ASSERT_TRUE here returns from this helper only.
void Add(DWORD location, const char16_t* store, const Bytes& der) {
  UniqueCertStore s(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0, location, store));
  ASSERT_TRUE(s);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(s.get(), X509_ASN_ENCODING, der.data(),
                                               static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW,
                                               nullptr));
}

// Stores are compared as whole thumbprint sets, so both a removed copy and an unexpected survivor
// show up.
Set Machine(const char16_t* store) {
  return StoreThumbprints(CERT_SYSTEM_STORE_LOCAL_MACHINE, store);
}
Set User(const char16_t* store) { return StoreThumbprints(CERT_SYSTEM_STORE_CURRENT_USER, store); }

// The issuer in the order the filter receives it, the reverse of the order in CertSpec.
constexpr char16_t kIssuer[] = u"CN=Old Root, O=Old, C=CN";

// Each case deletes one issuer, serial and subject triple and checks which copies survive in the
// user's and the machine's "CA" stores.
TEST(DiscardedCA, IntermediateEntries) {
  const Bytes target = Intermediate("Old Issuing CA", {0x0A, 0x1B});
  const Bytes longer = Intermediate("Old Issuing CA 2", {0x0A, 0x1B});
  const Bytes otherSerial = Intermediate("Old Issuing CA", {0x0A, 0x1C});
  struct Case {
    const char* name;
    const char16_t* subject;
    const char16_t* serial;
    Bytes user, machine;
    bool userGone, machineGone;
  } cases[] = {
      {"user copy removed while the machine store has none",
       u"CN=Old Issuing CA, O=Old, C=CN",
       u"0A1B",
       target,
       {},
       true,
       false},
      {"both copies removed", u"CN=Old Issuing CA, O=Old, C=CN", u"0a1b", target, target, true,
       true},
      {"subject contained, other letter case", u"cn=old issuing ca", u"0A1B", longer, longer, true,
       true},
      {"another serial is kept", u"CN=Old Issuing CA, O=Old, C=CN", u"0A1B", otherSerial,
       otherSerial, false, false},
      {"another subject is kept", u"CN=New Issuing CA", u"0A1B", target, target, false, false},
  };
  // Each case gets fresh state, so copies from an earlier case never carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    venk::test::TempState state;
    // Same issuer and serial as the target but another subject; its survival shows that the
    // subject takes part in the match.
    const Bytes kept = Intermediate("Unrelated CA", {0x0A, 0x1B});
    Add(CERT_SYSTEM_STORE_CURRENT_USER, u"CA", c.user);
    Add(CERT_SYSTEM_STORE_CURRENT_USER, u"CA", kept);
    if (!c.machine.empty()) Add(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA", c.machine);
    // Always 0, even with an empty machine store, because finding no match is not a failure.
    EXPECT_EQ(DeleteIntermediateCert(kIssuer, c.serial, c.subject), 0);
    // The user store keeps "kept" plus the case's copy unless it should be gone; the machine store
    // starts empty unless the case adds a copy.
    Set user{Sha1Hex(kept)}, machine;
    if (!c.userGone) user.insert(Sha1Hex(c.user));
    if (!c.machine.empty() && !c.machineGone) machine.insert(Sha1Hex(c.machine));
    EXPECT_EQ(User(u"CA"), user);
    EXPECT_EQ(Machine(u"CA"), machine);
  }
}

TEST(DiscardedCA, RootEntries) {
  const Bytes root = Root("Old Root", {0x42});
  const std::string thumb = Sha1Hex(root);
  // Hexadecimal digits are ASCII, so widening character by character gives the UTF-16 thumbprint.
  const std::u16string thumbprint(thumb.begin(), thumb.end());
  struct Case {
    const char* name;
    bool inRoot, inCA;
    // Code 0 whenever the registry entry exists, with or without a CA copy.
    uint32_t code;
  } cases[] = {
      {"registry entry and CA copy", true, true, 0},
      {"registry entry only", true, false, 0},
      {"not installed: the registry step reports 0x80070002", false, false, 0x80070002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    venk::test::TempState state;
    ASSERT_TRUE(venk::test::SetUpMachine());
    if (c.inRoot) Add(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT", root);
    if (c.inCA) Add(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA", root);
    // "42" is the hexadecimal text of the root's one-byte serial 0x42.
    EXPECT_EQ(uint32_t(DeleteTrustedRootCert(u"CN=Old Root, O=Old, C=CN", thumbprint.c_str(), u"42",
                                             u"CN=Old Root, O=Old, C=CN")),
              c.code);
    // Even in the failing case both stores end empty, since nothing was installed.
    EXPECT_EQ(Machine(u"ROOT"), Set{});
    EXPECT_EQ(Machine(u"CA"), Set{});
  }
}

TEST(DiscardedCA, InvalidArguments) {
  venk::test::TempState state;
  ASSERT_TRUE(venk::test::SetUpMachine());
  const Bytes root = Root("Old Root", {0x42});
  Add(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT", root);
  struct Case {
    const char* name;
    HRESULT (*run)();
    uint32_t code;
  } cases[] = {
      {"serial not hexadecimal",
       [] { return DeleteIntermediateCert(kIssuer, u"0X1G", u"CN=Old Issuing CA"); }, 0x80070057},
      {"root serial not hexadecimal",
       [] { return DeleteTrustedRootCert(kIssuer, u"AB", u"zz", kIssuer); }, 0x80070057},
      {"a thumbprint reaching below another key",
       [] { return DeleteTrustedRootCert(kIssuer, u"AB\\Blob", u"42", kIssuer); }, 0x80070057},
      {"an empty thumbprint", [] { return DeleteRegistryKey(u""); }, 0x80070057},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "0X1G" and "zz" fail in the serial conversion; "AB\\Blob" passes the CA step, which finds
    // nothing, and is refused by DeleteRegistryKey's separator check; "" is refused at once.
    EXPECT_EQ(uint32_t(c.run()), c.code);
  }
  // The ROOT copy survives all four calls, so no refused argument changed anything.
  EXPECT_EQ(Machine(u"ROOT"), Set{Sha1Hex(root)});
}

// Without rights the machine's "CA" store does not open for writing: the entry
// fails there, and the user's copy stays too.
TEST(DiscardedCA, WithoutWriteAccess) {
  venk::test::TempState state;
  ASSERT_TRUE(venk::test::SetUpMachine());
  const Bytes target = Intermediate("Old Issuing CA", {0x0A, 0x1B});
  const Bytes root = Root("Old Root", {0x42});
  Add(CERT_SYSTEM_STORE_CURRENT_USER, u"CA", target);
  Add(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT", root);
  // Mode 0555 on the directory and 0444 on the database take write access away from the machine
  // state.
  ASSERT_EQ(chmod(state.machineHome().c_str(), 0555), 0);
  ASSERT_EQ(chmod((state.machineHome() + "/machine.db").c_str(), 0444), 0);
  // The machine step fails first, so the user's copy is never reached and stays.
  EXPECT_EQ(uint32_t(DeleteIntermediateCert(kIssuer, u"0A1B", u"CN=Old Issuing CA")), 0x80070005u);
  const std::string thumb = Sha1Hex(root);
  const std::u16string thumbprint(thumb.begin(), thumb.end());
  // The root call fails in its CA step, before the registry key is touched.
  EXPECT_EQ(uint32_t(DeleteTrustedRootCert(kIssuer, thumbprint.c_str(), u"42", kIssuer)),
            0x80070005u);
  // Called alone, the registry step fails the same way when it opens the parent key.
  EXPECT_EQ(uint32_t(DeleteRegistryKey(thumbprint.c_str())), 0x80070005u);
  EXPECT_EQ(User(u"CA"), Set{Sha1Hex(target)});
  EXPECT_EQ(Machine(u"ROOT"), Set{Sha1Hex(root)});
  // Restores write access to the directory before the temporary state is torn down.
  chmod(state.machineHome().c_str(), 0755);
}

TEST(DiscardedCA, ListText) {
  // Forty hexadecimal digits, the only length a root thumbprint may have.
  const std::string thumb(40, 'A');
  struct Case {
    const char* name;
    std::string text;
    uint32_t code;
    size_t entries;
  } cases[] = {
      {"both kinds, comments, blank and CR LF lines",
       "# header\r\nintermediate\tCN=I\t0A\tCN=S\r\n\r\nroot\tCN=R\t" + thumb + "\t01\n", 0, 2},
      {"empty", "", 0, 0},
      {"unknown kind", "leaf\tCN=I\t0A\tCN=S\n", 0x8007000D, 0},
      {"three fields", "intermediate\tCN=I\t0A\n", 0x8007000D, 0},
      {"serial not hexadecimal", "intermediate\tCN=I\t0x0A\tCN=S\n", 0x8007000D, 0},
      {"thumbprint of 39 digits", "root\tCN=R\t" + thumb.substr(1) + "\t01\n", 0x8007000D, 0},
      {"thumbprint with a separator", "root\tCN=R\t" + thumb.substr(2) + "\\x\t01\n", 0x8007000D,
       0},
      {"empty subject", "intermediate\tCN=I\t0A\t\n", 0x8007000D, 0},
  };
  // On a refused list, entries stays empty, since ParseDiscardList assigns only on success.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DISCARDED_CA_ENTRY> entries;
    EXPECT_EQ(uint32_t(ParseDiscardList(reinterpret_cast<const BYTE*>(c.text.data()),
                                        static_cast<DWORD>(c.text.size()), entries)),
              c.code);
    EXPECT_EQ(entries.size(), c.entries);
  }
  std::string many;
  // i runs from 0 to kMaxDiscardEntries, giving kMaxDiscardEntries + 1 lines, one past the limit.
  for (size_t i = 0; i <= kMaxDiscardEntries; ++i) many += "intermediate\tCN=I\t0A\tCN=S\n";
  std::vector<DISCARDED_CA_ENTRY> entries;
  EXPECT_EQ(uint32_t(ParseDiscardList(reinterpret_cast<const BYTE*>(many.data()),
                                      static_cast<DWORD>(many.size()), entries)),
            0x8007000Du);
}

// The lists compiled into the enrollment host read whole, in the shape the
// deployment gives them: a root entry after its hierarchy's intermediates.
TEST(DiscardedCA, CompiledInListsRunTwice) {
  venk::res::RegisterDaviroHostResources();
  for (UINT id : {venk::res::kDiscardListRsa, venk::res::kDiscardListSm2}) {
    SCOPED_TRACE(id);
    std::span<const uint8_t> data =
        LoadResourceData(GetModuleHandleW(nullptr), venk::res::kDiscardListType, id);
    std::vector<DISCARDED_CA_ENTRY> entries;
    ASSERT_EQ(ParseDiscardList(data.data(), static_cast<DWORD>(data.size()), entries), 0);
    ASSERT_FALSE(entries.empty());
    // Each list ends with a root entry, after its hierarchy's intermediates.
    EXPECT_TRUE(entries.back().bRoot);
  }
  // The deletions run against temporary state created only after the lists were read.
  venk::test::TempState state;
  // The second run finds nothing left to remove and still returns 0, because each entry's result
  // is only traced.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(DeleteRSADiscardCert(), 0);
    EXPECT_EQ(DeleteSM2DiscardCert(), 0);
  }
}

}  // namespace
