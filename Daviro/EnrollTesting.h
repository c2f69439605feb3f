// Test helpers for certificate requests: OpenSSL's own command-line verifier,
// the DER behind the request text, and the elements of a DER value as
// OpenSSL's TLV reader sees them.
#pragma once

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace venk::test {

// Runs a shell command; its exit status and everything it printed.
struct CommandResult {
  int status = -1;
  std::string output;
};
inline CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) r.output.append(buffer, n);
  const int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

// `openssl req -verify` of the request text as the page receives it (lines of
// 64 joined by CR LF); SM2 requests with the default user ID.
inline CommandResult OpensslVerifyRequest(const std::string& dir, const std::string& text,
                                          bool sm2) {
  const std::string path = dir + "/request.pem";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return {};
  std::fprintf(f,
               "-----BEGIN CERTIFICATE REQUEST-----\r\n%s\r\n-----END CERTIFICATE REQUEST-----\r\n",
               text.c_str());
  std::fclose(f);
  return RunCommand("openssl req -in " + path + " -noout -verify" +
                    (sm2 ? " -vfyopt distid:1234567812345678" : ""));
}

// The DER of a Base64 text with line breaks.
inline std::vector<uint8_t> DerOfBase64(const std::string& text) {
  std::string flat;
  for (char c : text)
    if (c != '\r' && c != '\n') flat.push_back(c);
  std::vector<uint8_t> out(flat.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(flat.data()),
                                static_cast<int>(flat.size()));
  if (n < 0) return {};
  size_t pad = 0;
  while (pad < 2 && pad < flat.size() && flat[flat.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// One element: its first octet, whole encoding and contents.
struct Tlv {
  int tagOctet = 0;
  std::vector<uint8_t> whole;
  std::vector<uint8_t> content;
};

// The elements inside `content`, read with ASN1_get_object; the test fails
// when they do not fill it exactly.
inline std::vector<Tlv> Elements(const std::vector<uint8_t>& content) {
  std::vector<Tlv> out;
  const unsigned char* p = content.data();
  const unsigned char* end = content.data() + content.size();
  while (p < end) {
    const unsigned char* start = p;
    long length = 0;
    int tag = 0, cls = 0;
    const int ret = ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(end - p));
    if (ret & 0x80) {
      ADD_FAILURE() << "bad element";
      return out;
    }
    Tlv t;
    t.tagOctet = start[0];
    t.content.assign(p, p + length);
    p += length;
    t.whole.assign(start, p);
    out.push_back(std::move(t));
  }
  return out;
}

inline Tlv Element(const std::vector<uint8_t>& der) {
  std::vector<Tlv> all = Elements(der);
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? Tlv{} : all[0];
}

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// `openssl dgst -verify` of the signature over the certificationRequestInfo
// with the request's own public key: what a CA checks, for requests whose
// attributes `openssl req` cannot load (the double form carries them without
// the SET a PKCS#10 attribute has). `digest` is "sha1", "md5" or "sm3".
inline CommandResult OpensslVerifyRequestSignature(const std::string& dir,
                                                   const std::vector<uint8_t>& der,
                                                   const std::string& digest) {
  std::vector<Tlv> top = Elements(Element(der).content);
  if (top.size() != 3 || top[2].content.empty()) return {};
  std::vector<Tlv> info = Elements(top[0].content);
  if (info.size() < 3) return {};
  // The BIT STRING's contents after its unused-bits octet.
  const std::vector<uint8_t> signature(top[2].content.begin() + 1, top[2].content.end());
  if (!WriteBytes(dir + "/info.der", top[0].whole) ||
      !WriteBytes(dir + "/pub.der", info[2].whole) || !WriteBytes(dir + "/sig.bin", signature))
    return {};
  return RunCommand("openssl dgst -" + digest + " -keyform DER -verify " + dir + "/pub.der" +
                    (digest == "sm3" ? " -sigopt distid:1234567812345678" : "") + " -signature " +
                    dir + "/sig.bin " + dir + "/info.der");
}

#ifdef VENKCTL
// `venkctl container list CSP --keys`: each container with its key pairs.
inline std::string ContainerKeys(const std::string& csp) {
  return RunCommand(std::string(VENKCTL) + " container list '" + csp + "' --keys").output;
}
#endif

}  // namespace venk::test
