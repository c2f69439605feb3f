// The chain installer over documents made in the test: what reaches the
// machine's trusted-root registry location and "CA" store, and the code of
// each malformed document.
#include "chain/CertificateChainOperate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "chain/ChainTesting.h"
#include "platform/registry.h"
#include "resources/ChainIds.h"
#include "resources/Resources.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"

namespace {

using venk::test::Base64;
using venk::test::CertificateElement;
using venk::test::CertSpec;
using venk::test::MakeBundle;
using venk::test::MakeCertificate;
using venk::test::Sha1Hex;
using venk::test::StoreThumbprints;
using Bytes = std::vector<uint8_t>;
using Set = std::set<std::string>;

// The registry path under HKEY_LOCAL_MACHINE where root records are written; the records written
// there are what Roots() reads back as the ROOT store.
constexpr char kRootPath[] = "SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates";

// Only keyCertSign certificates are built. Without selfSigned the issuer is a different fixed
// name, so the installer does not treat the certificate as self-signed; with it spec.issuer stays
// unset.
Bytes Ca(const std::string& cn, std::vector<uint8_t> serial, time_t notBefore, time_t notAfter,
         bool selfSigned = false) {
  CertSpec spec;
  spec.subject = {{{"C", "CN"}}, {{"CN", cn}}};
  if (!selfSigned) spec.issuer = {{{"C", "CN"}}, {{"CN", "Issuer Root"}}};
  spec.serial = std::move(serial);
  spec.notBefore = notBefore;
  spec.notAfter = notAfter;
  spec.keyUsage = "keyCertSign";
  return MakeCertificate(spec);
}

// Read once, when statics are set up; every validity window is relative to it. For example,
// kExpiredRoot runs from now−400 days to now−1 day, so its NotAfter has passed, while kFutureRoot
// only starts in 30 days. Each certificate gets its own serial.
const time_t kNow = time(nullptr);
const Bytes kRoot = Ca("Root", {1}, kNow - 86400, kNow + 86400 * 365, true);
const Bytes kRoot2 = Ca("Root 2", {2}, kNow - 86400, kNow + 86400 * 365, true);
const Bytes kExpiredRoot = Ca("Old Root", {3}, kNow - 86400 * 400, kNow - 86400, true);
const Bytes kFutureRoot = Ca("Future Root", {4}, kNow + 86400 * 30, kNow + 86400 * 365, true);
const Bytes kIssuing = Ca("Issuing", {5}, kNow - 86400, kNow + 86400 * 365);
const Bytes kExpiredIssuing = Ca("Old Issuing", {6}, kNow - 86400 * 400, kNow - 86400);

// The declaration and a comment come before <root> and nothing follows it, so the root element is
// the document's last node.
std::string Document(const std::string& roots, const std::string& bundle) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- chain -->\n<root>\n<RootCACertificate>" +
         roots + "</RootCACertificate>\n" + bundle + "</root>\n";
}

// The PKCS#7 bundle of the given certificates, carried as Base64 text.
std::string Bundle(const std::vector<Bytes>& certificates) {
  return "<P7bContent>" + Base64(MakeBundle(certificates)) + "</P7bContent>";
}

// A single certificate record whose length field claims `claim` bytes while only der follows; for
// example, claim = der.size()+1 claims one byte more than is there.
Bytes Truncated(const Bytes& der, uint32_t claim) {
  Bytes out;
  venk::test::AppendRecord(out, 32, der, claim);
  return out;
}

// A record followed by the start of another that its bytes cannot hold.
Bytes WithTail(Bytes record) {
  // Seven bytes: the four-byte id 11 and the first three bytes of the next field, short of the
  // twelve a record header needs.
  record.insert(record.end(), {11, 0, 0, 0, 1, 0, 0});
  return record;
}

// Lets a case supply arbitrary record bytes while the entry point is still the thumbprint of
// `der`.
std::string ContentElement(const Bytes& der, const Bytes& record) {
  return "<Certificate><ImportPath>" + std::string(kRootPath) + "</ImportPath><EntryPoint>" +
         Sha1Hex(der) + "</EntryPoint><Content>" + Base64(record) + "</Content></Certificate>";
}

// Passes the text without its terminating zero, so `size` is exactly the length the size limit
// sees.
HRESULT Install(const std::string& document) {
  return ImportCertificateChainfromBlobData(reinterpret_cast<const BYTE*>(document.data()),
                                            static_cast<DWORD>(document.size()));
}

Set Roots() { return StoreThumbprints(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT"); }
Set MachineCA() { return StoreThumbprints(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA"); }

// Each case runs against a fresh machine state and checks the code and both stores separately,
// because a failing code can follow writes that were already made.
TEST(ChainInstaller, Documents) {
  const std::string good = CertificateElement(kRoot);
  struct Case {
    const char* name;
    std::string document;
    // Compared as unsigned, so that literals such as 0x80070057 match the negative HRESULT.
    uint32_t code;
    // Expected thumbprints. The cases show that a missing bundle leaves the roots already written,
    // and that a missing roots element or a trailing comment installs nothing. A bad record, or
    // one with only two children, costs only that entry. With EntryPoint placed first, kRoot's
    // record goes to the path the entry point names, so it is not in ROOT. A zero byte ends the
    // text, so the comment after it is never seen.
    Set roots, ca;
  } cases[] = {
      {"roots and bundle, expired ones skipped, a not-yet-valid root installed, the bundle's root "
       "left out",
       Document(good + CertificateElement(kExpiredRoot) + CertificateElement(kFutureRoot),
                Bundle({kRoot, kIssuing, kExpiredIssuing})),
       0,
       {Sha1Hex(kRoot), Sha1Hex(kFutureRoot)},
       {Sha1Hex(kIssuing)}},
      {"children by position: the entry point taken as the path",
       Document("<Certificate><EntryPoint>" + Sha1Hex(kRoot) + "</EntryPoint><ImportPath>" +
                    kRootPath + "</ImportPath><Content>" +
                    venk::test::Base64(venk::test::RegistryRecord(kRoot)) +
                    "</Content></Certificate>" + CertificateElement(kRoot2),
                Bundle({kIssuing})),
       0,
       {Sha1Hex(kRoot2)},
       {Sha1Hex(kIssuing)}},
      {"names found by a case-blind substring",
       "<Root><xROOTcacertificates>" + good + "</xROOTcacertificates><my_p7bcontent_1>" +
           Base64(MakeBundle({kIssuing})) + "</my_p7bcontent_1></Root>",
       0,
       {Sha1Hex(kRoot)},
       {Sha1Hex(kIssuing)}},
      {"no bundle: roots installed, then 0x80070057",
       Document(good, ""),
       0x80070057,
       {Sha1Hex(kRoot)},
       {}},
      {"no roots element: nothing, 0x80070057",
       "<root>" + Bundle({kIssuing}) + "</root>",
       0x80070057,
       {},
       {}},
      {"a record without the certificate fails alone",
       Document(ContentElement(kRoot2, {11, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}) + good,
                Bundle({kIssuing})),
       0,
       {Sha1Hex(kRoot)},
       {Sha1Hex(kIssuing)}},
      {"a record longer than its bytes fails alone",
       Document(ContentElement(kRoot2, Truncated(kRoot2, uint32_t(kRoot2.size()) + 1)) + good,
                Bundle({kIssuing})),
       0,
       {Sha1Hex(kRoot)},
       {Sha1Hex(kIssuing)}},
      {"bytes cut short after the certificate: nothing of that entry written",
       Document(ContentElement(kRoot2, WithTail(venk::test::RegistryRecord(kRoot2))) + good,
                Bundle({kIssuing})),
       0,
       {Sha1Hex(kRoot)},
       {Sha1Hex(kIssuing)}},
      {"a header cut short fails alone",
       Document(ContentElement(kRoot2, {32, 0, 0, 0, 1, 0}) + good, Bundle({kIssuing})),
       0,
       {Sha1Hex(kRoot)},
       {Sha1Hex(kIssuing)}},
      {"two children are too few",
       Document("<Certificate><ImportPath>" + std::string(kRootPath) +
                    "</ImportPath><EntryPoint>AA</EntryPoint></Certificate>" + good,
                Bundle({kIssuing})),
       0,
       {Sha1Hex(kRoot)},
       {Sha1Hex(kIssuing)}},
      {"not a certificate",
       Document(ContentElement(kRoot2, Truncated({0x30, 0x00}, 2)), ""),
       0x80070057,
       {},
       {}},
      {"a comment after the root element is the last node",
       Document(good, Bundle({kIssuing})) + "<!-- trailer -->",
       0x80070057,
       {},
       {}},
      {"not XML", "<root><RootCACertificate>", 0x8007000D, {}, {}},
      {"empty", "", 0x8007000D, {}, {}},
      {"a DTD is refused",
       "<!DOCTYPE root [<!ENTITY e \"x\">]>" + Document(good, Bundle({kIssuing})),
       0x8007000D,
       {},
       {}},
      {"an external entity is refused",
       "<!DOCTYPE root [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><root>&e;</root>",
       0x8007000D,
       {},
       {}},
      {"the text ends at a zero byte",
       Document(good, Bundle({kIssuing})) + std::string(1, '\0') + "<!-- after -->",
       0,
       {Sha1Hex(kRoot)},
       {Sha1Hex(kIssuing)}},
      {"an empty bundle",
       Document(good, "<P7bContent></P7bContent>"),
       0x80004005,
       {Sha1Hex(kRoot)},
       {}},
      {"a bundle that is no PKCS#7",
       Document(good, "<P7bContent>AAEC</P7bContent>"),
       0x8009310B,
       {Sha1Hex(kRoot)},
       {}},
  };
  // SCOPED_TRACE puts the case name on every failure reported inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    venk::test::TempState state;
    // Creates the machine hive, so the later read-only opens find the stores.
    ASSERT_TRUE(venk::test::SetUpMachine());
    EXPECT_EQ(uint32_t(Install(c.document)), c.code);
    EXPECT_EQ(Roots(), c.roots);
    EXPECT_EQ(MachineCA(), c.ca);
  }
}

// What the installer writes is the record as given, and a second run finds
// everything in place.
TEST(ChainInstaller, RecordWrittenUnchangedAndRerunChangesNothing) {
  venk::test::TempState state;
  ASSERT_TRUE(venk::test::SetUpMachine());
  const std::string document = Document(CertificateElement(kRoot), Bundle({kIssuing}));
  ASSERT_EQ(Install(document), 0);
  // A second run over the same document must also return 0: writing an existing value and adding a
  // certificate already in the store do not fail.
  ASSERT_EQ(Install(document), 0);
  const std::string thumbprint = Sha1Hex(kRoot);
  const std::u16string key = u"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\" +
                             std::u16string(thumbprint.begin(), thumbprint.end());
  HKEY raw = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &raw), 0);
  UniqueHKey entry(raw);
  // 8192 bytes is enough for these test certificates. RegQueryValueExW sets size to the real
  // length, and the resize that follows trims the buffer to it.
  Bytes blob(8192);
  DWORD size = static_cast<DWORD>(blob.size()), type = 0;
  ASSERT_EQ(RegQueryValueExW(raw, u"Blob", nullptr, &type, blob.data(), &size), 0);
  blob.resize(size);
  EXPECT_EQ(type, REG_BINARY);
  // The value is the whole decoded Content, both the property record and the certificate, not just
  // the certificate.
  EXPECT_EQ(blob, venk::test::RegistryRecord(kRoot));
  EXPECT_EQ(Roots(), Set{Sha1Hex(kRoot)});
  EXPECT_EQ(MachineCA(), Set{Sha1Hex(kIssuing)});
}

TEST(ChainInstaller, WithoutWriteAccessEveryWriteFails) {
  venk::test::TempState state;
  // A machine state that exists but may not be written.
  ASSERT_TRUE(venk::test::SetUpMachine());
  // An install with no roots fills the CA store first, so the store exists before write access is
  // taken away.
  ASSERT_EQ(Install(Document("", Bundle({kIssuing}))), 0);
  ASSERT_EQ(MachineCA(), Set{Sha1Hex(kIssuing)});
  // With the directory at 0555 and machine.db at 0444, both registry writes and store adds have to
  // fail.
  ASSERT_EQ(chmod(state.machineHome().c_str(), 0555), 0);
  ASSERT_EQ(chmod((state.machineHome() + "/machine.db").c_str(), 0444), 0);
  // Expected: 0x80070005, no root written, and the CA store unchanged.
  EXPECT_EQ(uint32_t(Install(Document(CertificateElement(kRoot), Bundle({kIssuing, kRoot2})))),
            0x80070005u);
  EXPECT_EQ(Roots(), Set{});
  EXPECT_EQ(MachineCA(), Set{Sha1Hex(kIssuing)});
  // Gives the directory its write bit back; without it, the files inside it could not be deleted
  // afterwards.
  chmod(state.machineHome().c_str(), 0755);
}

TEST(ChainInstaller, OversizedDocumentIsRefusedUnread) {
  venk::test::TempState state;
  std::string document = Document(CertificateElement(kRoot), Bundle({kIssuing}));
  // Pads with spaces to exactly kMaxChainDocumentSize + 1 bytes (4 MiB + 1), one byte over the
  // limit, so the document is refused before any parsing.
  document.append(kMaxChainDocumentSize + 1 - document.size(), ' ');
  EXPECT_EQ(uint32_t(Install(document)), 0x80070057u);
  EXPECT_EQ(Roots(), Set{});
}

// The documents compiled into the enrollment host: each installs its
// non-expired roots and intermediates; a missing id says so.
TEST(ChainInstaller, CompiledInDocuments) {
  venk::res::RegisterDaviroHostResources();
  // Each compiled-in document must install at least two roots and two intermediates into a fresh
  // machine state.
  for (UINT id : {venk::res::kChainRsaProduction, venk::res::kChainSm2Production,
                  venk::res::kChainRsaTest, venk::res::kChainSm2Test}) {
    SCOPED_TRACE(id);
    venk::test::TempState state;
    ASSERT_TRUE(venk::test::SetUpMachine());
    EXPECT_EQ(ImportCertificateChainfromResoure(id), 0);
    EXPECT_GE(Roots().size(), 2u);
    EXPECT_GE(MachineCA().size(), 2u);
  }
  venk::test::TempState state;
  // 104 is expected to be an id with no registered document.
  EXPECT_EQ(uint32_t(ImportCertificateChainfromResoure(104)), 0x80070716u);  // 1814
}

}  // namespace
