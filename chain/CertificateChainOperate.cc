// Imports a certificate chain from an XML document held in this module's resources or in a
// caller's buffer. The bytes are cut at the first zero, passed through UTF-16 and back, and
// parsed. From the document's last child, the RootCACertificate node and then the P7bContent node
// are read. Each root child gives a registry path, an entry name and Base64 property records;
// unexpired ones are written whole as the "Blob" value of HKLM\<path>\<entry>, and a failing child
// is only traced. P7bContent is a Base64 PKCS#7 bundle whose unexpired certificates that are not
// self-signed go into the machine's "CA" store.
#define VENK_TRACE_UNIT "CertificateChainOperate"

#include "chain/CertificateChainOperate.h"

#include <chrono>
#include <cstring>
#include <new>

#include "certificates/CertFilters.h"
#include "certificates/CertQueries.h"
#include "certificates/CertShared.h"
#include "chain/XmlDom.h"
#include "foundation/Misc.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "resources/ChainIds.h"

using venk::chain::ChildNodes;
using venk::chain::NodeName;
using venk::chain::NodeText;

namespace {

// Returned when a registered-certificate node has fewer than three children.
constexpr HRESULT kRegisteredInfoChildren = VenkCode(0x1402);
// FindChildNode's "not found": a positive code, so not a failure.
constexpr HRESULT kChildNotFound = MakeHr(0x20001402);
// Id of the property record whose data is the encoded certificate; only the first such record is
// extracted.
constexpr DWORD kCertificatePropertyId = 32;

// Resolves the module holding this code, so resources are read from it and not from the host
// executable.
HMODULE OwnModule() {
  static const int anchor = 0;
  return GetModuleHandleFromAddress(&anchor);
}

// The plain conversion of a registry call's error.
HRESULT RegistryResult(LSTATUS e) {
  // ERROR_ACCESS_DENIED (5), for example, gives 0x80070005.
  return MakeHr(0x80070000u | (static_cast<uint32_t>(e) & 0xFFFF));
}

// Base64 text (wide) to bytes, with the steps' own trace names.
HRESULT DecodeBase64Text(const char16_t* operation, const char16_t* utf8Step,
                         const char16_t* decodeStep, const std::u16string& text,
                         std::vector<uint8_t>& out) {
  std::string narrow;
  int32_t len = 0;
  // len receives the narrow length, which is then the input length given to the decoder.
  if (HRESULT hr = UTF16ToUTF8(text.c_str(), narrow, len); FAILED(hr)) {
    VENK_TRACE_FAILURE(operation, utf8Step, u"FAILED(hResult)", hr);
    return hr;
  }
  DWORD count = 0;
  if (HRESULT hr = Base64DecodeEx(len, out, narrow.c_str(), count); FAILED(hr)) {
    VENK_TRACE_FAILURE(operation, decodeStep, u"FAILED(hResult)", hr);
    return hr;
  }
  // The output is cut to the number of bytes actually decoded.
  out.resize(count);
  return VENK_OK;
}

std::u16string FullSubject(PCCERT_CONTEXT cert, HRESULT& hr) {
  DWORD length = 0;
  CertQueryValue value;
  hr = QueryCertContextInfo(length, value, cert, QUERYID_SUBJECT_FULL);
  // On a failed query the subject is empty and hr carries the error; callers that only trace the
  // subject ignore hr.
  return SUCCEEDED(hr) ? std::get<std::u16string>(value) : std::u16string();
}

// --- XML helpers -----------------------------------------------------------

HRESULT GetXMLRootNode(xmlDoc* doc, xmlNode*& root) {
  // The document's last child is taken as its element, so nodes before it, such as comments, are
  // passed over.
  root = venk::chain::LastChildNode(doc);
  if (root == nullptr) {
    // A document that did not parse has no node; its install stops here.
    const HRESULT hr = ResultFromCode(ERROR_INVALID_DATA);
    VENK_TRACE_FAILURE(u"GetXMLRootNode", u"get_lastChild", u"NULL == pRootNode", hr);
    return hr;
  }
  TraceTextW(TRACE_FLAG_INFO, NodeName(root).c_str());
  return VENK_OK;
}

HRESULT FindChildNode(const xmlNode* parent, const char16_t* name, xmlNode*& found) {
  TraceHelper scope(u"FindChildNode");
  found = nullptr;
  if (parent == nullptr) {
    VENK_TRACE_FAILURE(u"FindChildNode", u"check parameter.", u"NULL == pParentNode", E_INVALIDARG);
    return E_INVALIDARG;
  }
  // The first child in document order whose name passes ContainsNoCase against name wins; later
  // children with a matching name are never looked at.
  for (xmlNode* child : ChildNodes(parent)) {
    if (ContainsNoCase(NodeName(child), name)) {
      found = child;
      return VENK_OK;
    }
  }
  TraceTextW(TRACE_FLAG_INFO, name);
  // kChildNotFound is positive, so FAILED is false and callers go on with a null node.
  return kChildNotFound;
}

HRESULT GetNodeValue(const xmlNode* node, std::u16string& value) {
  if (node == nullptr) {
    VENK_TRACE_FAILURE(u"GetNodeValue", u"check parameter.", u"NULL == pNode", E_INVALIDARG);
    return E_INVALIDARG;
  }
  value = NodeText(node);
  return VENK_OK;
}

HRESULT GetRegisteredCertificateInfoNode(const xmlNode* node, std::u16string& importPath,
                                         std::u16string& entryPoint, std::u16string& content) {
  static constexpr LPCWSTR kOperation = u"GetRegisteredCertificateInfoNode";
  std::vector<xmlNode*> children = ChildNodes(node);
  // Needs at least three children: registry path, entry name and Base64 content; any further
  // children are ignored.
  if (children.size() <= 2) {
    VENK_TRACE_FAILURE(kOperation, u"the number of RegeditInfo Child Node is error!",
                       u"nLength <= 2", kRegisteredInfoChildren);
    return kRegisteredInfoChildren;
  }
  // By position; the names are not looked at.
  importPath = NodeText(children[0]);
  entryPoint = NodeText(children[1]);
  content = NodeText(children[2]);
  TraceTwoTextW(TRACE_FLAG_INFO, importPath.c_str(), entryPoint.c_str());
  return VENK_OK;
}

HRESULT ParseCertificateNode(const FILETIME& machineTime, const xmlNode* node) {
  static constexpr LPCWSTR kOperation = u"ParseCertificateNode";
  TraceHelper scope(kOperation);
  std::u16string importPath, entryPoint, content;
  if (HRESULT hr = GetRegisteredCertificateInfoNode(node, importPath, entryPoint, content);
      FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"GetRegisteredCertificateInfoNode", u"FAILED(hResult)", hr);
    return hr;
  }
  std::vector<uint8_t> der;
  // The certificate is pulled out only to read its validity; the registry later gets the whole
  // record set.
  if (HRESULT hr = GetCertFromCertificateBlobProperties(content, der); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"GetCertificateContent", u"FAILED(hResult)", hr);
    return hr;
  }
  UniqueCertContext cert(
      CertCreateCertificateContext(kCertEncoding, der.data(), static_cast<DWORD>(der.size())));
  if (!cert) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(kOperation, u"CertCreateCertificateContext", u"pstCertContext == NULL", hr);
    return hr;
  }
  // If the subject query inside CheckCertValidTime fails, it returns before comparing and expired
  // stays FALSE, so the certificate is written.
  BOOL expired = FALSE;
  CheckCertValidTime(machineTime, expired, cert.get());  // only the flag counts
  if (expired) {
    TraceStep(kOperation, u"Certificate expired, skipped.");
    return VENK_OK;
  }
  // The Base64 content is decoded again and written with every property record, not only the
  // certificate bytes.
  if (HRESULT hr = WriteCertificatetoRegistry(importPath, entryPoint, content); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"WriteCertificatetoRegistry", u"FAILED(hResult)", hr);
    return hr;
  }
  return VENK_OK;
}

HRESULT ParseRootCACertificateNode(const xmlNode* node) {
  static constexpr LPCWSTR kOperation = u"ParseRootCACertificateNode";
  TraceHelper scope(kOperation);
  if (node == nullptr) {
    VENK_TRACE_FAILURE(kOperation, u"check parameter.", u"NULL == pNode", E_INVALIDARG);
    return E_INVALIDARG;
  }
  std::vector<xmlNode*> children = ChildNodes(node);
  TraceInt(TRACE_FLAG_INFO, static_cast<int32_t>(children.size()));
  // One clock reading serves every child, so all entries are judged against the same instant.
  FILETIME machineTime{};
  if (HRESULT hr = GetMachineTime(machineTime); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"GetMachineTime", u"FAILED(hResult)", hr);
    return hr;
  }
  // One bad or unwritable entry stops neither the others nor the bundle.
  for (const xmlNode* child : children) {
    TraceTextW(TRACE_FLAG_INFO, NodeText(child).c_str());
    // A child without three children of its own fails here and is only traced.
    HRESULT hr = ParseCertificateNode(machineTime, child);
    TraceResultW(TRACE_FLAG_INFO, u"ParseCertificateNode", hr);
  }
  // Only a null node or a failed clock reading fail this call; GetMachineTime itself always
  // returns 0.
  return VENK_OK;
}

HRESULT ParseP7bContentNode(const xmlNode* node) {
  static constexpr LPCWSTR kOperation = u"ParseP7bContentNode";
  TraceHelper scope(kOperation);
  std::u16string text;
  if (HRESULT hr = GetNodeValue(node, text); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"ParseP7bContentNode-GetNodeValue", u"FAILED(hResult)", hr);
    return hr;
  }
  std::vector<uint8_t> bundle;
  if (HRESULT hr = DecodeBase64Text(kOperation, u"ParseP7bContentNode-UTF16ToUTF8",
                                    u"ParseP7bContentNode-Base64DecodeEx", text, bundle);
      FAILED(hr))
    return hr;
  UniqueCertStore store;
  // store owns the opened bundle and closes it when this function returns.
  if (HRESULT hr = ImportP7bCertificatestoStore(bundle, store); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"ImportP7bCertificatestoStore", u"FAILED(hResult)", hr);
    return hr;
  }
  if (HRESULT hr = AddCACertficatetoStore(store.get()); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"AddCACertficatetoStore", u"FAILED(hResult)", hr);
    return hr;
  }
  return VENK_OK;
}

HRESULT ImportCertChainfromXMLDOMDoc(xmlDoc* doc) {
  static constexpr LPCWSTR kOperation = u"ImportCertChainfromXMLDOMDoc";
  TraceHelper scope(kOperation);
  xmlNode* root = nullptr;
  if (HRESULT hr = GetXMLRootNode(doc, root); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"GetXMLRootNode", u"FAILED(hResult)", hr);
    return hr;
  }
  // A missing child is no failure here: the next step fails on the missing node.
  xmlNode* roots = nullptr;
  if (HRESULT hr = FindChildNode(root, u"RootCACertificate", roots); FAILED(hr)) return hr;
  // A missing RootCACertificate gives E_INVALIDARG here, so the P7b step never runs; a missing
  // P7bContent gives E_INVALIDARG from GetNodeValue after the roots were already written.
  if (HRESULT hr = ParseRootCACertificateNode(roots); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"ImportCertChainfromXMLDOMDoc-ParseRootCACertificateNode",
                       u"FAILED(hResult)", hr);
    return hr;
  }
  xmlNode* bundle = nullptr;
  if (HRESULT hr = FindChildNode(root, u"P7bContent", bundle); FAILED(hr)) return hr;
  if (HRESULT hr = ParseP7bContentNode(bundle); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"ImportCertChainfromXMLDOMDoc-ParseP7bContentNode",
                       u"FAILED(hResult)", hr);
    return hr;
  }
  return VENK_OK;
}

// The document as the DOM sees it: the bytes up to the first zero byte, as
// UTF-8 (ill-formed sequences become U+FFFD). A document that does not parse
// gives an empty document.
HRESULT LoadXMLDom(const BYTE* data, DWORD size, venk::chain::UniqueXmlDoc& doc) {
  static constexpr LPCWSTR kOperation = u"LoadXMLDom";
  // Checked before anything is copied, so an oversized input allocates nothing.
  if (size > kMaxChainDocumentSize) {
    VENK_TRACE_FAILURE(kOperation, u"LoadXMLDom-check size", u"dwSize > kMaxChainDocumentSize",
                       E_INVALIDARG);
    return E_INVALIDARG;
  }
  std::string text;
  try {
    text.assign(reinterpret_cast<const char*>(data), size);
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(kOperation, u"new memory", u"NULL == pbXMLData", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  // Text after the first zero byte, such as a trailing terminator, never reaches the parser.
  if (size_t end = text.find('\0'); end != std::string::npos) text.resize(end);
  std::u16string wide;
  int32_t len = 0;
  // The round trip through UTF-16 replaces ill-formed sequences, so the parser receives
  // well-formed UTF-8.
  if (HRESULT hr = UTF8ToUTF16(text.c_str(), wide, len); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"LoadXMLDom-UTF8ToUTF16", u"FAILED(hResult)", hr);
    return hr;
  }
  std::string clean;
  if (HRESULT hr = UTF16ToUTF8(wide.c_str(), clean, len); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"LoadXMLDom-loadXML", u"FAILED(hResult)", hr);
    return hr;
  }
  doc = venk::chain::ParseXmlDocument(clean);
  // A parse failure still returns success with doc empty; GetXMLRootNode then fails with
  // ERROR_INVALID_DATA.
  if (!doc) TraceStep(kOperation, u"loadXML: the document does not parse.");
  return VENK_OK;
}

}  // namespace

HRESULT ImportCertificateChainfromResoure(UINT resourceId) {
  static constexpr LPCWSTR kOperation = u"ImportCertificateChainfromResoure";
  TraceHelper scope(kOperation);
  TraceInt(TRACE_FLAG_INFO, static_cast<int32_t>(resourceId));
  std::vector<uint8_t> data;
  DWORD size = 0;
  // The document is read from this module's chain resources, and the copy in data lives until the
  // import returns.
  if (HRESULT hr = LoadModuleResource(OwnModule(), resourceId, data, size); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"LoadModuleResource", u"FAILED(hResult)", hr);
    return hr;
  }
  if (HRESULT hr = ImportCertificateChainfromBlobData(data.data(), size); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"ImportCertificateChainfromBlobData", u"FAILED(hResult)", hr);
    return hr;
  }
  return VENK_OK;
}

HRESULT LoadModuleResource(HMODULE module, UINT resourceId, std::vector<uint8_t>& data,
                           DWORD& size) {
  static constexpr LPCWSTR kOperation = u"LoadModuleResource";
  TraceHelper scope(kOperation);
  std::span<const uint8_t> found =
      LoadResourceData(module, venk::res::kChainResourceType, resourceId);
  // An empty span stands for a missing resource, and hr is whatever last error is set at that
  // point.
  if (found.empty()) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(kOperation, u"FindResource FAILED.", u"NULL == hResInfo", hr);
    return hr;
  }
  try {
    // The bytes are copied into the caller's vector, and size is set to match it.
    data.assign(found.begin(), found.end());
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(kOperation, u"Dispatch memory failed.", u"NULL == pbData", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  size = static_cast<DWORD>(data.size());
  return VENK_OK;
}

HRESULT ImportCertificateChainfromBlobData(const BYTE* data, DWORD size) {
  static constexpr LPCWSTR kOperation = u"ImportCertificateChainfromBlobData";
  TraceHelper scope(kOperation);
  // A null pointer with size 0 goes on to parse empty text.
  if (data == nullptr && size != 0) {
    VENK_TRACE_FAILURE(kOperation, u"check parameter.", u"NULL == pbData", E_INVALIDARG);
    return E_INVALIDARG;
  }
  venk::chain::UniqueXmlDoc doc;
  if (HRESULT hr = LoadXMLDom(data, size, doc); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"LoadXMLDom", u"FAILED(hResult)", hr);
    return hr;
  }
  if (HRESULT hr = ImportCertChainfromXMLDOMDoc(doc.get()); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation,
                       u"ImportCertificateChainfromBlobData-ImportCertChainfromXMLDOMDoc",
                       u"FAILED(hResult)", hr);
    return hr;
  }
  return VENK_OK;
}

HRESULT GetCertFromCertificateBlobProperties(const std::u16string& content,
                                             std::vector<uint8_t>& der) {
  static constexpr LPCWSTR kOperation = u"GetCertFromCertificateBlobProperties";
  TraceHelper scope(kOperation);
  std::vector<uint8_t> record;
  if (HRESULT hr = DecodeBase64Text(kOperation, u"UTF16ToUTF8", u"Base64DecodeEx", content, record);
      FAILED(hr))
    return hr;
  // Reads a little-endian 32-bit value at offset at; the size checks below keep at + 11 inside
  // record for every header read.
  auto read32 = [&](size_t at) {
    return static_cast<uint32_t>(record[at]) | static_cast<uint32_t>(record[at + 1]) << 8 |
           static_cast<uint32_t>(record[at + 2]) << 16 |
           static_cast<uint32_t>(record[at + 3]) << 24;
  };
  // Every record is checked against the bytes, also those after the
  // certificate: the record is written as it is, and the store must be able to
  // read all of it.
  size_t position = 0;
  bool found = false;
  while (position < record.size()) {
    // Each record starts with a 12-byte header: the property id in the low 24 bits of bytes 0 to
    // 3, bytes 4 to 7 unread, and the data length in the low 24 bits of bytes 8 to 11. A leftover
    // of fewer than 12 bytes fails the whole set.
    if (record.size() - position < 12) {
      VENK_TRACE_FAILURE(kOperation, u"Check regInfosize", u"dwCurentPos + nLen > dwRegInfoSize",
                         E_FAIL);
      return E_FAIL;
    }
    const uint32_t id = read32(position) & 0xFFFFFF;
    const size_t length = read32(position + 8) & 0xFFFFFF;
    position += 12;
    // Comparing with the remaining size instead of adding to position keeps the check free of
    // overflow. Example: the header 20 00 00 00 01 00 00 00 03 00 00 00 followed by three bytes
    // gives id 32 and length 3, those three bytes go to der, and position ends at 15.
    if (length > record.size() - position) {
      VENK_TRACE_FAILURE(kOperation, u"Check regInfosize", u"dwCurentPos + nLen > dwRegInfoSize",
                         E_FAIL);
      return E_FAIL;
    }
    // Later certificate records are still bounds-checked but not taken.
    if (id == kCertificatePropertyId && !found) {
      der.assign(record.begin() + static_cast<ptrdiff_t>(position),
                 record.begin() + static_cast<ptrdiff_t>(position + length));
      found = true;
    }
    position += length;
  }
  // An empty decode never enters the loop and fails here.
  if (!found) {
    VENK_TRACE_FAILURE(kOperation, u"Check Certificate node", u"nPropertyID != 32", E_FAIL);
    return E_FAIL;
  }
  return VENK_OK;
}

HRESULT WriteCertificatetoRegistry(const std::u16string& path, const std::u16string& entryPoint,
                                   const std::u16string& content) {
  static constexpr LPCWSTR kOperation = u"WriteCertificatetoRegistry";
  TraceHelper scope(kOperation);
  std::vector<uint8_t> bytes;
  if (HRESULT hr = DecodeBase64Text(kOperation, u"WriteCertificatetoRegistry-UTF16ToUTF8",
                                    u"WriteCertificatetoRegistry-Base64DecodeEx", content, bytes);
      FAILED(hr))
    return hr;
  if (HRESULT hr = RegWriteBinaryValue(path, entryPoint, bytes); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"WriteCertificatetoRegistry-RegWriteBinaryValue",
                       u"FAILED(hResult)", hr);
    return hr;
  }
  return VENK_OK;
}

HRESULT RegWriteBinaryValue(const std::u16string& path, const std::u16string& keyName,
                            const std::vector<uint8_t>& bytes) {
  static constexpr LPCWSTR kOperation = u"RegWriteBinaryValue";
  TraceHelper scope(kOperation);
  HKEY raw = nullptr;
  // The parent path must already exist; it is opened, not created.
  if (LSTATUS e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &raw)) {
    VENK_TRACE_FAILURE(kOperation, u"RegOpenKeyEx FAILED.", u"ERROR_SUCCESS != lResult",
                       RegistryResult(e));
    return RegistryResult(e);
  }
  UniqueHKey parent(raw);
  // Cleared so the create call below fills in a fresh handle while the parent's handle stays owned
  // by parent alone.
  raw = nullptr;
  DWORD disposition = 0;
  // Opens the entry's key if it exists or creates it; disposition records which of the two
  // happened.
  if (LSTATUS e = RegCreateKeyExW(
          parent.get(), keyName.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
          KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, &raw, &disposition)) {
    VENK_TRACE_FAILURE(kOperation, u"RegCreateKeyEx FAILED.", u"ERROR_SUCCESS != lResult",
                       RegistryResult(e));
    return RegistryResult(e);
  }
  UniqueHKey entry(raw);
  if (LSTATUS e = RegSetValueExW(entry.get(), u"Blob", 0, REG_BINARY, bytes.data(),
                                 static_cast<DWORD>(bytes.size()))) {
    VENK_TRACE_FAILURE(kOperation, u"RegSetValueEx FAILED.", u"ERROR_SUCCESS != lResult",
                       RegistryResult(e));
    // No entry without its value is left behind.
    if (disposition == REG_CREATED_NEW_KEY) {
      // The entry's handle is closed before its key is deleted. A key that existed before this
      // call is kept.
      entry.reset();
      RegDeleteKeyW(parent.get(), keyName.c_str());
    }
    return RegistryResult(e);
  }
  return VENK_OK;
}

HRESULT ImportP7bCertificatestoStore(const std::vector<uint8_t>& bundle, UniqueCertStore& out) {
  static constexpr LPCWSTR kOperation = u"ImportP7bCertificatestoStore";
  TraceHelper scope(kOperation);
  if (bundle.empty()) {
    VENK_TRACE_FAILURE(kOperation, u"check parameter.", u"pCertData == NULL||dwCertDataSize <=0",
                       E_INVALIDARG);
    return E_INVALIDARG;
  }
  // The blob's pointer is non-const only by type; the store is opened read-only.
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(bundle.size()), const_cast<BYTE*>(bundle.data())};
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_PKCS7, kCertEncoding, 0, CERT_STORE_READONLY_FLAG, &blob);
  if (store == nullptr) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(kOperation, u"AddCertificatetoStore-CertOpenStore", u"hCertStore == NULL",
                       hr);
    return hr;
  }
  // out takes ownership only on success.
  out.reset(store);
  return VENK_OK;
}

HRESULT AddCACertficatetoStore(HCERTSTORE bundle) {
  static constexpr LPCWSTR kOperation = u"AddCACertficatetoStore";
  TraceHelper scope(kOperation);
  // The machine's "CA" store is opened first, so a failure there adds nothing.
  UniqueCertStore machineCA(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kCertEncoding, 0,
                                          CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA"));
  if (!machineCA) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(kOperation, u"CertOpenStore", u"hCertStore == NULL", hr);
    return hr;
  }
  FILETIME machineTime{};
  if (HRESULT hr = GetMachineTime(machineTime); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"GetMachineTime", u"FAILED(hResult)", hr);
    return hr;
  }
  PCCERT_CONTEXT cert = nullptr;
  // CertEnumCertificatesInStore releases the context passed back to it, so continue needs no free;
  // only leaving the loop early needs the explicit free.
  while ((cert = CertEnumCertificatesInStore(bundle, cert)) != nullptr) {
    HRESULT hr = VENK_OK;
    // hr from the subject query serves this trace only.
    TraceTextW(TRACE_FLAG_INFO, FullSubject(cert, hr).c_str());
    BOOL expired = FALSE;
    CheckCertValidTime(machineTime, expired, cert);
    if (expired) {
      TraceStep(kOperation, u"Certificate expired, skipped.");
      continue;
    }
    const CERT_INFO* info = cert->pCertInfo;
    // Encoded issuer and subject names equal byte for byte mark a self-signed certificate, which
    // is left out of the CA store.
    if (info->Issuer.cbData == info->Subject.cbData &&
        std::memcmp(info->Issuer.pbData, info->Subject.pbData, info->Subject.cbData) == 0) {
      TraceStep(kOperation, u"Self-signed certificate, skipped.");
      continue;
    }
    // CERT_STORE_ADD_NEW refuses a certificate already present, and CRYPT_E_EXISTS is taken as
    // done. Any other failure stops the loop and leaves earlier additions in place.
    if (!CertAddCertificateContextToStore(machineCA.get(), cert, CERT_STORE_ADD_NEW, nullptr)) {
      if (GetLastError() == static_cast<DWORD>(CRYPT_E_EXISTS)) continue;
      hr = LastResult();
      VENK_TRACE_FAILURE(kOperation, u"CertAddCertificateContextToStore", u"TRUE", hr);
      CertFreeCertificateContext(cert);
      return hr;
    }
  }
  return VENK_OK;
}

HRESULT GetMachineTime(FILETIME& machineTime) {
  using namespace std::chrono;
  // 100 ns intervals since 1601-01-01, UTC.
  constexpr int64_t kEpochDelta = 116444736000000000LL;
  // At the Unix epoch, ticks equals kEpochDelta, 116444736000000000, so dwHighDateTime is
  // 0x019DB1DE and dwLowDateTime is 0xD53E8000.
  const int64_t ticks =
      duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 +
      kEpochDelta;
  machineTime.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  machineTime.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return VENK_OK;
}

HRESULT CheckCertValidTime(const FILETIME& machineTime, BOOL& expired, PCCERT_CONTEXT cert) {
  static constexpr LPCWSTR kOperation = u"CheckCertValidTime";
  TraceHelper scope(kOperation);
  expired = FALSE;
  HRESULT hr = VENK_OK;
  // A failed subject query returns before the comparison, with expired left FALSE.
  const std::u16string subject = FullSubject(cert, hr);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"QueryCertContextInfo", u"FAILED(hResult)", hr);
    return hr;
  }
  TraceTextW(TRACE_FLAG_INFO, subject.c_str());
  const FILETIME& notAfter = cert->pCertInfo->NotAfter;
  // The local-time text serves the trace only; failures there do not change the result.
  SYSTEMTIME local = FileTimeToSystemTimeUtc(notAfter);
  std::u16string text;
  if (SUCCEEDED(ConvertUTCtimetoLocalTime(local)) && SUCCEEDED(GetTimeString(text, &local)))
    TraceTextW(TRACE_FLAG_INFO, text.c_str());
  const uint64_t end = uint64_t{notAfter.dwHighDateTime} << 32 | notAfter.dwLowDateTime;
  const uint64_t now = uint64_t{machineTime.dwHighDateTime} << 32 | machineTime.dwLowDateTime;
  // Only NotAfter is checked, so a certificate not yet valid counts as unexpired. A certificate
  // counts as expired only when NotAfter is strictly earlier than now, so one ending at this very
  // tick still counts as valid.
  expired = end < now ? TRUE : FALSE;
  return VENK_OK;
}
