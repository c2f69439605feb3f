// Finds the serial number of the one security device attached through a vendor library chosen by
// key type. GetKeyID checks the key type and turns it into a library file name
// (GetDLLNameByKeyNumber) and a path under the system folder (GetLibraryPath). It then loads the
// library and resolves its entry points by name (SKLoadModule), connects to the only device the
// library lists (SKGetDevice) and reads the serial from its device information. The device record
// must be disconnected or released before the module is released, which GetKeyID does in that
// order on every path.
#define VENK_TRACE_UNIT "KeyID"

#include "Orvana/KeyID.h"

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "foundation/Misc.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/kernel.h"

namespace orvana {

namespace {

constexpr HRESULT kTooManyKeys = VenkCode(0x1601);
constexpr HRESULT kNoDevice = MakeHr(0x80070004);
constexpr HRESULT kNoSystemFolder = HRESULT_FROM_WIN32(ERROR_INTERNAL_ERROR);

// The key type becomes part of a file name: it must not lead out of the
// system folder on any platform, so every separator and parent step is refused.
template <typename Char>
bool IsPlainFileNameComponent(std::basic_string_view<Char> text) {
  // Refuses empty text, any '\\', '/' or ':', and ".." anywhere. "a..b" is refused as well,
  // because the search is a plain substring match.
  if (text.empty()) return false;
  for (Char c : text)
    if (c == Char('\\') || c == Char('/') || c == Char(':')) return false;
  const Char parent[] = {Char('.'), Char('.'), Char(0)};
  return text.find(parent) == std::basic_string_view<Char>::npos;
}

}  // namespace

HRESULT GetKeyID(const char16_t* bstrKeyType, std::u16string& keyId) {
  static constexpr const char16_t* kOperation = u"CCryptoAgent::GetKeyID";
  TraceHelper scope(kOperation);
  // Cleared first so a failure always leaves an empty keyId; it is filled only at the end on
  // success.
  keyId.clear();

  HRESULT hr = VENK_OK;
  SKF_MODULE* pstSKFModule = nullptr;
  SKF_DEVICE* pstDevice = nullptr;
  std::u16string wstrKeyId;
  // do/while(false) with break gives every failure one exit into the shared cleanup below.
  do {
    if (bstrKeyType == nullptr || *bstrKeyType == 0) {
      hr = E_INVALIDARG;
      VENK_TRACE_FAILURE(kOperation, u"check parameter(bstrKeyType)",
                         u"NULL == bstrKeyType || wcslen(bstrKeyType) == 0", hr);
      break;
    }
    // The key type becomes part of a file name, so it is checked here in UTF-16 and again in UTF-8
    // by GetDLLNameByKeyNumber.
    if (!IsPlainFileNameComponent(std::u16string_view(bstrKeyType))) {
      hr = E_INVALIDARG;
      VENK_TRACE_FAILURE(kOperation, u"check parameter(bstrKeyType)",
                         u"!IsPlainFileNameComponent(bstrKeyType)", hr);
      break;
    }
    std::string strKeyType;
    int32_t len = 0;
    hr = UTF16ToUTF8(bstrKeyType, strKeyType, len);
    if (FAILED(hr)) {
      VENK_TRACE_FAILURE(kOperation, u"UTF16ToUTF8", u"FAILED(hResult)", hr);
      break;
    }
    std::u16string wstrLibName;
    hr = GetDLLNameByKeyNumber(strKeyType.c_str(), wstrLibName);
    if (FAILED(hr)) {
      VENK_TRACE_FAILURE(kOperation, u"GetDLLPathFromCSP", u"FAILED(hResult)", hr);
      break;
    }
    std::u16string wstrLibPath;
    hr = GetLibraryPath(wstrLibName.c_str(), wstrLibPath);
    if (FAILED(hr)) {
      VENK_TRACE_FAILURE(kOperation, u"GetLibraryPath", u"FAILED(hResult)", hr);
      break;
    }
    hr = SKLoadModule(wstrLibPath.c_str(), &pstSKFModule);
    if (FAILED(hr)) {
      VENK_TRACE_FAILURE(kOperation, u"SKLoadModule", u"FAILED(hResult)", hr);
      break;
    }
    hr = SKGetDevice(pstSKFModule, &pstDevice);
    // Any result other than S_OK counts as failure, success codes included. HRESULT_FROM_WIN32
    // leaves zero or negative values unchanged and maps positive ones into the Win32 facility.
    if (hr != S_OK) {
      hr = HRESULT_FROM_WIN32(static_cast<DWORD>(hr));
      VENK_TRACE_FAILURE(kOperation, u"SKGetDevice", u"S_OK != hResult", hr);
      break;
    }
    if (pstDevice->pstDevInfo == nullptr) {
      hr = KEYID_E_NO_DEVICE_INFO;
      VENK_TRACE_FAILURE(kOperation, u"Check device information", u"NULL == pstDevice->pstDevInfo",
                         hr);
      break;
    }
    hr = GetDeviceSerialNumber(*pstDevice->pstDevInfo, wstrKeyId);
    if (FAILED(hr)) {
      VENK_TRACE_FAILURE(kOperation, u"GetDeviceSerialNumber", u"FAILED(hResult)", hr);
      break;
    }
    TraceStep(kOperation, u"GetDeviceSerialNumber");
  } while (false);

  if (SUCCEEDED(hr)) keyId = std::move(wstrKeyId);
  // Runs on success and failure alike. pstDevice is non-null only after SKGetDevice connected.
  if (pstDevice != nullptr) {
    HRESULT hrDisconnect = SkDisconnectDevice(pstDevice);
    if (FAILED(hrDisconnect)) {
      // The serial number is already read; the library goes away below, so
      // its record must not outlive it.
      VENK_TRACE_FAILURE(kOperation, u"SkDisconnectDevice", u"FAILED(hResult)", hrDisconnect);
      SkReleaseDevice(pstDevice);
    }
  }
  SKReleaseModule(pstSKFModule);
  return hr;
}

HRESULT GetDLLNameByKeyNumber(const char* pszKeyType, std::u16string& wstrLibName) {
  static constexpr const char16_t* kOperation = u"GetDLLNameByKeyNumber";
  TraceHelper scope(kOperation);
  if (pszKeyType == nullptr || !IsPlainFileNameComponent(std::string_view(pszKeyType))) {
    VENK_TRACE_FAILURE(kOperation, u"check parameter", u"!IsPlainFileNameComponent(lpKeyType)",
                       E_INVALIDARG);
    return E_INVALIDARG;
  }
  // Key type "XYZ" gives "VENK_XYZ_GMAPI.so".
  std::string strDllName = std::string("VENK_") + pszKeyType + "_GMAPI.so";
  int32_t len = 0;
  HRESULT hr = UTF8ToUTF16(strDllName.c_str(), wstrLibName, len);
  if (FAILED(hr)) VENK_TRACE_FAILURE(kOperation, u"UTF8ToUTF16", u"!lpwLibName", hr);
  return hr;
}

HRESULT GetLibraryPath(const char16_t* lpwLibName, std::u16string& wstrLibPath) {
  static constexpr const char16_t* kOperation = u"GetLibraryPath";
  TraceHelper scope(kOperation);
  if (lpwLibName == nullptr || *lpwLibName == 0) {
    VENK_TRACE_FAILURE(kOperation, u"check parameter",
                       u"NULL == lpwLibName || 0 == wcslen(lpwLibName)", E_INVALIDARG);
    return E_INVALIDARG;
  }
  // The first call returns the size needed including the terminator, and the second returns the
  // length written without it. For a 9-character folder that is 10 and then 9; anything else is
  // treated as failure.
  UINT cchFolder = GetSystemDirectoryW(nullptr, 0);
  std::u16string wstrFolder(cchFolder, u'\0');
  if (cchFolder == 0 || GetSystemDirectoryW(wstrFolder.data(), cchFolder) != cchFolder - 1) {
    VENK_TRACE_FAILURE(kOperation, u"GetSystemDirectoryW", u"bResult == FALSE", kNoSystemFolder);
    return kNoSystemFolder;
  }
  // Drops the terminator so it does not end up inside the joined path.
  wstrFolder.resize(cchFolder - 1);
  // "<system folder>/VENK_XYZ_GMAPI.so".
  wstrLibPath = wstrFolder + u"/" + lpwLibName;
  return VENK_OK;
}

HRESULT SKLoadModule(const char16_t* lpwLibPath, SKF_MODULE** ppstSKFModule) {
  static constexpr const char16_t* kOperation = u"SKLoadModule";
  TraceHelper scope(kOperation);
  if (lpwLibPath == nullptr || *lpwLibPath == 0) {
    VENK_TRACE_FAILURE(kOperation, u"check parameter",
                       u"NULL == lpwLibPath || 0 == (INT)wcslen(lpwLibPath)", E_INVALIDARG);
    return E_INVALIDARG;
  }
  if (ppstSKFModule == nullptr) {
    VENK_TRACE_FAILURE(kOperation, u"check parameter", u"NULL == ppstSKFModule", E_INVALIDARG);
    return E_INVALIDARG;
  }
  std::string strLibPath;
  int32_t len = 0;
  HRESULT hr = UTF16ToUTF8(lpwLibPath, strLibPath, len);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"UTF16ToUTF8", u"FAILED(hResult)", hr);
    return hr;
  }
  // ScopedLibrary unloads the library on any early return below; ownership moves into the module
  // record only once it is fully built.
  ScopedLibrary hModule(LoadLibraryA(strLibPath.c_str()));
  if (!hModule) {
    hr = HRESULT_FROM_WIN32(GetLastError());
    VENK_TRACE_FAILURE(kOperation, u"LoadLibraryW", u"NULL == hModule", hr);
    return hr;
  }

  std::unique_ptr<SKF_ENTRY_POINTS> pstEntryPoints(new (std::nothrow) SKF_ENTRY_POINTS());
  if (!pstEntryPoints) {
    VENK_TRACE_FAILURE(kOperation, u"new", u"!pstEntryPoints", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  // Converts each looked-up address to the exact function-pointer type of its slot. A name the
  // library does not export leaves its slot null.
  auto resolve = [&](const char* name, auto& slot) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
        GetProcAddress(hModule.get(), name));
  };
// Stringizes the field name, so each slot is looked up under the exported symbol of the same name.
#define VENK_RESOLVE(name) resolve(#name, pstEntryPoints->name)
  VENK_RESOLVE(SKF_EnumDev);
  VENK_RESOLVE(SKF_GetDevState);
  VENK_RESOLVE(SKF_ConnectDev);
  VENK_RESOLVE(SKF_GetDevInfo);
  VENK_RESOLVE(SKF_DisConnectDev);
  VENK_RESOLVE(SKF_VerifyPIN);
  VENK_RESOLVE(SKF_ClearSecureState);
  VENK_RESOLVE(SKF_EnumApplication);
  VENK_RESOLVE(SKF_CreateApplication);
  VENK_RESOLVE(SKF_OpenApplication);
  VENK_RESOLVE(SKF_CloseApplication);
  VENK_RESOLVE(SKF_DeleteApplication);
  VENK_RESOLVE(SKF_EnumFiles);
  VENK_RESOLVE(SKF_GetFileInfo);
  VENK_RESOLVE(SKF_CreateFile);
  VENK_RESOLVE(SKF_WriteFile);
  VENK_RESOLVE(SKF_ReadFile);
  VENK_RESOLVE(SKF_DeleteFile);
  VENK_RESOLVE(SKF_EnumContainer);
  VENK_RESOLVE(SKF_OpenContainer);
  VENK_RESOLVE(SKF_CloseContainer);
  VENK_RESOLVE(SKF_DeleteContainer);
  VENK_RESOLVE(SKF_CreateContainer);
  VENK_RESOLVE(SKF_ImportCertificate);
  VENK_RESOLVE(SKF_ExportCertificate);
  VENK_RESOLVE(SKF_RSASignData);
  VENK_RESOLVE(SKF_ECCSignData);
  VENK_RESOLVE(SKF_ImportSessionKey);
  VENK_RESOLVE(SKF_DecryptInit);
  VENK_RESOLVE(SKF_Decrypt);
  VENK_RESOLVE(SKF_DigestInit);
  VENK_RESOLVE(SKF_Digest);
  VENK_RESOLVE(SKF_GenRSAKeyPair);
  VENK_RESOLVE(SKF_ExportPublicKey);
  VENK_RESOLVE(SKF_ImportRSAKeyPair);
  VENK_RESOLVE(SKF_GenECCKeyPair);
  VENK_RESOLVE(SKF_ImportECCKeyPair);
  VENK_RESOLVE(SKF_CloseHandle);
#undef VENK_RESOLVE

  auto* pstSKFModule = new (std::nothrow) SKF_MODULE;
  if (pstSKFModule == nullptr) {
    VENK_TRACE_FAILURE(kOperation, u"new", u"!pstSKFModule", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  pstSKFModule->strLibPath = std::move(strLibPath);
  // Starts at one reference, held by the caller that receives the record.
  pstSKFModule->lRefCount = 1;
  pstSKFModule->hModule = std::move(hModule);
  pstSKFModule->pstEntryPoints = std::move(pstEntryPoints);
  *ppstSKFModule = pstSKFModule;
  return VENK_OK;
}

HRESULT SKGetDevice(SKF_MODULE* pstSKFModule, SKF_DEVICE** ppstDevice) {
  static constexpr const char16_t* kOperation = u"SKGetDevice";
  TraceHelper scope(kOperation);
  if (pstSKFModule == nullptr) {
    VENK_TRACE_FAILURE(kOperation, u"check parameter", u"NULL == pstSKFModule", E_INVALIDARG);
    return E_INVALIDARG;
  }
  if (ppstDevice == nullptr) {
    VENK_TRACE_FAILURE(kOperation, u"check parameter", u"NULL == ppstDevice", E_INVALIDARG);
    return E_INVALIDARG;
  }
  std::string strNameList;
  // Gets the names of all devices as one list, which SplitString then breaks into separate names.
  HRESULT hr = ResultFromCode(SkEnumDevice(pstSKFModule, strNameList));
  if (hr != VENK_OK) {
    VENK_TRACE_FAILURE(kOperation, u"SkEnumDevice", u"VENK_OK != nResult", hr);
    return hr;
  }
  std::vector<std::string> vtrDeviceNameSet;
  hr = ResultFromCode(SplitString(strNameList.c_str(), vtrDeviceNameSet));
  if (hr != VENK_OK) {
    VENK_TRACE_FAILURE(kOperation, u"SplitString", u"VENK_OK != nResult", hr);
    return hr;
  }
  // Exactly one device is required: none gives kNoDevice and two or more give kTooManyKeys, so a
  // device is never chosen among several.
  if (vtrDeviceNameSet.empty()) {
    VENK_TRACE_FAILURE(kOperation, u"Check Device count(0)", u"0 == vtrDeviceNameSet.size()",
                       kNoDevice);
    return kNoDevice;
  }
  if (vtrDeviceNameSet.size() != 1) {
    VENK_TRACE_FAILURE(kOperation, u"Check Device count", u"1 != vtrDeviceNameSet.size()",
                       kTooManyKeys);
    return kTooManyKeys;
  }
  hr = ResultFromCode(SkConnectDevice(pstSKFModule, vtrDeviceNameSet[0].c_str(), ppstDevice));
  if (hr != VENK_OK) VENK_TRACE_FAILURE(kOperation, u"SkConnectDevice", u"VENK_OK != nResult", hr);
  return hr;
}

HRESULT GetDeviceSerialNumber(const DEVINFO& stDevInfo, std::u16string& wstrSerial) {
  // strnlen is bounded by the array size, so a serial that fills the whole field without a
  // terminator is still read in full and no further.
  const std::string strSerial(stDevInfo.SerialNumber,
                              strnlen(stDevInfo.SerialNumber, sizeof stDevInfo.SerialNumber));
  int32_t len = 0;
  return UTF8ToUTF16(strSerial.c_str(), wstrSerial, len);
}

}  // namespace orvana
