// A signature with a PKCS#11 token (SoftHSM) through the signing host, as a
// ratio to the token's own C_Sign (CKM_SHA256_RSA_PKCS over the same message,
// or CKM_ECDSA over its SHA-256 for the EC key, with the same key) in the
// same run: what the host, the frames, the CSP bridge and the PKCS#7 around
// the signature cost over the token itself. And the enrollment kit's
// inventory with a token present against one without.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"
#include "tests/support/TestCAEnroll.h"
#include "tools/HostPipe.h"
// Last: the PKCS#11 header defines TRUE and FALSE.
#include <p11-kit/pkcs11.h>
#undef TRUE
#undef FALSE

namespace {

constexpr char kModule[] = "/usr/lib/softhsm/libsofthsm2.so";
constexpr char kPin[] = "1234";
constexpr char kCsp[] = "Bench Token PKCS11";

bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A P-256 key and its certificate from an RSA CA, as PEM key and DER
// certificate files; the certificate's serial in hexadecimal.
std::string MakeEcSigner(const std::string& dir) {
  UniqueEvpPkey key(EVP_EC_gen("P-256"));
  UniqueX509Name name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Bench EC Token"), -1, -1, 0);
  venk::test::IssuingCA ca(false);
  const auto cert = ca.Issue(name.get(), key.get(), "digitalSignature");
  FILE* f = std::fopen((dir + "/cert.der").c_str(), "wb");
  if (!f) return "";
  std::fwrite(cert.data(), 1, cert.size(), f);
  std::fclose(f);
  f = std::fopen((dir + "/key.pem").c_str(), "w");
  if (!f) return "";
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  const unsigned char* p = cert.data();
  UniqueX509 x(d2i_X509(nullptr, &p, static_cast<long>(cert.size())));
  UniqueBignum serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
  char* hex = BN_bn2hex(serial.get());
  std::string text = hex;
  OPENSSL_free(hex);
  return text;
}

// A token in the state folder with a key and a certificate for it: the test
// RSA key (serial 7B), or a new EC key (the serial in *serial).
bool MakeToken(const std::string& dir, bool ec, std::string* serial) {
  const std::string conf = dir + "/softhsm2.conf";
  FILE* f = std::fopen(conf.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "directories.tokendir = %s/tokens\nobjectstore.backend = file\n", dir.c_str());
  std::fclose(f);
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  *serial = ec ? MakeEcSigner(dir) : "7B";
  if (serial->empty()) return false;
  if (!ec) {
    venk::test::CertSpec spec;
    spec.subject = {{{"CN", "Bench Token"}}};
    spec.serial = {0x7B};
    spec.keyUsage = "digitalSignature";
    const auto cert = venk::test::MakeCertificate(spec);
    f = std::fopen((dir + "/cert.der").c_str(), "wb");
    if (!f) return false;
    std::fwrite(cert.data(), 1, cert.size(), f);
    std::fclose(f);
    f = std::fopen((dir + "/key.pem").c_str(), "w");
    if (!f) return false;
    PEM_write_PrivateKey(f, venk::test::TestRsaKey(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  const std::string tool =
      std::string("pkcs11-tool --module ") + kModule + " --login --pin " + kPin + " ";
  return Run("mkdir -p " + dir + "/tokens") &&
         Run(std::string("softhsm2-util --init-token --free --label Bench --pin ") + kPin +
             " --so-pin 87654321") &&
         Run("openssl pkey -in " + dir + "/key.pem -outform DER -out " + dir + "/key.der") &&
         Run(tool + "--write-object " + dir + "/key.der --type privkey --id b1") &&
         Run(tool + "--write-object " + dir + "/cert.der --type cert --id b1") &&
         Run(std::string(VENKCTL) + " csp add '" + kCsp + "' --impl pkcs11 --module " + kModule);
}

struct Closer {
  void operator()(void* handle) const { dlclose(handle); }
};

// SoftHSM loaded in this process, logged in, with the key's handle.
class DirectToken {
 public:
  bool Open() {
    lib_.reset(dlopen(kModule, RTLD_NOW | RTLD_LOCAL));
    if (!lib_) return false;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_.get(), "C_GetFunctionList"));
    if (!get || get(&f_) != CKR_OK || f_->C_Initialize(nullptr) != CKR_OK) return false;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (f_->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info{};
      if (f_->C_GetTokenInfo(slots[i], &info) != CKR_OK || !(info.flags & CKF_TOKEN_INITIALIZED))
        continue;
      if (f_->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session_) != CKR_OK)
        return false;
      auto* pin = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin));
      if (f_->C_Login(session_, CKU_USER, pin, 4) != CKR_OK) return false;
      CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
      CK_BYTE id = 0xB1;
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, &id, 1}};
      CK_ULONG found = 0;
      return f_->C_FindObjectsInit(session_, tmpl, 2) == CKR_OK &&
             f_->C_FindObjects(session_, &key_, 1, &found) == CKR_OK &&
             f_->C_FindObjectsFinal(session_) == CKR_OK && found == 1;
    }
    return false;
  }
  ~DirectToken() {
    if (f_) f_->C_Finalize(nullptr);
  }
  // The token hashes for RSA; SoftHSM has no CKM_ECDSA_SHA256, so for EC the
  // digest is OpenSSL's, as the CSP's is.
  bool Sign(const std::string& message, bool ec) {
    CK_MECHANISM mech{ec ? CKM_ECDSA : CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE signature[512];
    CK_ULONG size = sizeof(signature);
    unsigned char digest[32];
    auto* data = reinterpret_cast<CK_BYTE*>(const_cast<char*>(message.data()));
    CK_ULONG length = message.size();
    if (ec) {
      if (EVP_Digest(message.data(), message.size(), digest, nullptr, EVP_sha256(), nullptr) != 1)
        return false;
      data = digest;
      length = sizeof(digest);
    }
    return f_->C_SignInit(session_, &mech, key_) == CKR_OK &&
           f_->C_Sign(session_, data, length, signature, &size) == CKR_OK;
  }

 private:
  std::unique_ptr<void, Closer> lib_;
  CK_FUNCTION_LIST* f_ = nullptr;
  CK_SESSION_HANDLE session_ = 0;
  CK_OBJECT_HANDLE key_ = 0;
};

void TokenSign(benchmark::State& state, bool ec) {
  if (access(kModule, R_OK) != 0) {
    state.SkipWithError("SoftHSM is not installed");
    return;
  }
  venk::test::TempState temp;
  std::string serial;
  if (!MakeToken(temp.root(), ec, &serial)) {
    state.SkipWithError("the SoftHSM token could not be made");
    return;
  }
  // The PIN reaches the host through a pipe it inherits.
  int fds[2];
  if (pipe(fds) != 0 || write(fds[1], "1234\n", 5) != 5) {
    state.SkipWithError("no PIN pipe");
    return;
  }
  close(fds[1]);
  setenv("VENK_PIN_FD", std::to_string(fds[0]).c_str(), 1);
  venk::HostPipe host(SIGNING_HOST);
  unsetenv("VENK_PIN_FD");
  close(fds[0]);
  DirectToken direct;
  const std::string message(1024, 'm');
  const std::string select =
      R"({"function":"SelectCertificate","params":["","",")" + serial + R"(",""]})";
  const std::string sign =
      R"({"function":"SignMsgPKCS7","params":[")" + message + R"(","SHA-256",true]})";
  host.Send(select);
  auto selected = host.Receive();
  host.Send(sign);  // the first signature logs in
  auto first = host.Receive();
  if (!direct.Open() || !selected || selected->find("\"errorcode\":0") == std::string::npos ||
      !first || first->find("\"errorcode\":0") == std::string::npos) {
    state.SkipWithError("the token could not sign");
    return;
  }
  double hostSeconds = 0, directSeconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    host.Send(sign);
    auto answer = host.Receive();
    auto t1 = std::chrono::steady_clock::now();
    bool ok = direct.Sign(message, ec);
    auto t2 = std::chrono::steady_clock::now();
    if (!answer || answer->find("\"errorcode\":0") == std::string::npos || !ok) {
      state.SkipWithError("a signature failed");
      break;
    }
    hostSeconds += std::chrono::duration<double>(t1 - t0).count();
    directSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters[ec ? "host_ecdsa_vs_softhsm_c_sign" : "host_sign_vs_softhsm_c_sign"] =
      directSeconds > 0 ? hostSeconds / directSeconds : 0;
}

void BM_TokenSignThroughHostVsCSign(benchmark::State& state) { TokenSign(state, false); }
BENCHMARK(BM_TokenSignThroughHostVsCSign)->Iterations(200);

void BM_TokenEcSignThroughHostVsCSign(benchmark::State& state) { TokenSign(state, true); }
BENCHMARK(BM_TokenEcSignThroughHostVsCSign)->Iterations(200);

// The enrollment kit's inventory with a token present, which brings the token's
// certificate into the personal store on every call, as a ratio to the same
// inventory of one software certificate without any token provider: what the
// propagation costs the page that lists certificates.
void BM_InventoryWithTokenVsWithout(benchmark::State& state) {
  if (access(kModule, R_OK) != 0) {
    state.SkipWithError("SoftHSM is not installed");
    return;
  }
  venk::test::TempState tokenState;
  std::string serial;
  if (!MakeToken(tokenState.root(), false, &serial)) {
    state.SkipWithError("the SoftHSM token could not be made");
    return;
  }
  venk::HostPipe withToken(ENROLLMENT_HOST);
  venk::test::TempState plainState;
  const std::string dir = plainState.root();
  venk::test::CertSpec spec;
  spec.subject = {{{"CN", "Bench Software"}}};
  spec.serial = {0x7C};
  spec.keyUsage = "digitalSignature";
  const auto cert = venk::test::MakeCertificate(spec);
  FILE* f = std::fopen((dir + "/cert.der").c_str(), "wb");
  if (f) {
    std::fwrite(cert.data(), 1, cert.size(), f);
    std::fclose(f);
  }
  f = std::fopen((dir + "/key.pem").c_str(), "w");
  if (f) {
    PEM_write_PrivateKey(f, venk::test::TestRsaKey(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  if (!f || !Run("openssl x509 -inform DER -in " + dir + "/cert.der -out " + dir + "/cert.pem") ||
      !Run(std::string(VENKCTL) +
           " import 'Microsoft Enhanced Cryptographic Provider v1.0' --key " + dir +
           "/key.pem --cert " + dir + "/cert.pem")) {
    state.SkipWithError("the software certificate could not be imported");
    return;
  }
  venk::HostPipe without(ENROLLMENT_HOST);
  const std::string ask = R"({"function":"VENK_GetAllCertInfo","params":[""]})";
  auto listed = [&](venk::HostPipe& host, const char* cn) {
    host.Send(ask);
    auto answer = host.Receive();
    return answer && answer->find(cn) != std::string::npos;
  };
  if (!listed(withToken, "Bench Token") || !listed(without, "Bench Software")) {
    state.SkipWithError("an inventory misses its certificate");
    return;
  }
  double tokenSeconds = 0, plainSeconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool a = listed(withToken, "Bench Token");
    auto t1 = std::chrono::steady_clock::now();
    bool b = listed(without, "Bench Software");
    auto t2 = std::chrono::steady_clock::now();
    if (!a || !b) {
      state.SkipWithError("an inventory failed");
      break;
    }
    tokenSeconds += std::chrono::duration<double>(t1 - t0).count();
    plainSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["inventory_with_token_vs_without"] =
      plainSeconds > 0 ? tokenSeconds / plainSeconds : 0;
}
BENCHMARK(BM_InventoryWithTokenVsWithout)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
