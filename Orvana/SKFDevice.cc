// Device layer for a vendor SKF library whose entry points are already resolved into an
// SKF_MODULE. SkEnumDevice lists present devices with two SKF_EnumDev calls, size then names, and
// SkParseNameList checks the raw list and joins names with "|". SkConnectDevice checks a named
// device's state, connects it, reads its DEVINFO when the library can, and returns a record that
// holds one extra module reference. SkDisconnectDevice, SkReleaseDevice and SKReleaseModule drop
// those references in that order, so the module outlives each device made through it.
#define VENK_TRACE_UNIT "SKFDevice"

#include "Orvana/SKFDevice.h"

#include <cstring>
#include <new>

#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"

namespace orvana {

namespace {

// Reported as 0xA0074003, 0xA0074004 and 0xA0074005, as the header documents.
constexpr HRESULT kFunctionNotAvailable = VenkCode(0x4003);
constexpr HRESULT kDataFormatBad = VenkCode(0x4004);
constexpr HRESULT kDeviceNotAvailable = VenkCode(0x4005);

}  // namespace

HRESULT SkfErrorToResult(ULONG ulResult) {
  if (ulResult == SAR_OK) return VENK_OK;
  // Keeps bits 24–27 and the low byte and sets the top nibble to A. For example, 0x0A001234
  // becomes 0xAA000034, so SKF errors that differ only in the dropped bits give the same result.
  return MakeHr((ulResult & 0x0F0000FFu) | 0xA0000000u);
}

HRESULT SkParseNameList(const char* pszNameList, size_t cbBuffer, ULONG ulSize,
                        std::string& strNameList) {
  TraceHelperA scope("SkParseNameList");
  // Two bytes or fewer can hold only the double terminator, so there is no name. This check also
  // keeps the ulSize - 2 index below from going negative.
  if (ulSize <= 2) {
    VENK_TRACE_FAILED_A("SkParseNameList", "Check ulSize", kDeviceNotAvailable, "ulSize <= 2");
    return kDeviceNotAvailable;
  }
  // A library may claim more than it was given room for; never read past it.
  if (pszNameList == nullptr || ulSize > cbBuffer) {
    VENK_TRACE_FAILED_A("SkParseNameList", "Check ulSize", kDataFormatBad, "ulSize > cbBuffer");
    return kDataFormatBad;
  }
  // The claimed bytes must end in two zero bytes; anything else is malformed.
  if (pszNameList[ulSize - 1] != 0 || pszNameList[ulSize - 2] != 0) {
    VENK_TRACE_FAILED_A("SkParseNameList", "Check name list", kDataFormatBad,
                        "0 != pszNameList[ulSize -1] || 0 != pszNameList[ulSize -2]");
    return kDataFormatBad;
  }
  // Drops the double terminator and turns each inner zero into "|". An empty name leaves a bare
  // separator: the 7 bytes "\0key1\0\0" become "|key1".
  std::string list(pszNameList, ulSize - 2);
  for (char& c : list)
    if (c == '\0') c = '|';
  strNameList = std::move(list);
  VENK_TRACE_OK_A("SkParseNameList", "Check name list");
  return VENK_OK;
}

HRESULT SkEnumDevice(SKF_MODULE* pstSKFModule, std::string& strNameList) {
  TraceHelperA scope("SkEnumDevice");
  if (pstSKFModule == nullptr || pstSKFModule->pstEntryPoints == nullptr) {
    VENK_TRACE_FAILED_A("SkEnumDevice", "check parameter", ERROR_INVALID_PARAMETER,
                        "NULL == pstSKFModule || NULL == pstSKFModule->pstEntryPoints");
    return ERROR_INVALID_PARAMETER;
  }
  const SKF_ENTRY_POINTS& entry = *pstSKFModule->pstEntryPoints;
  if (entry.SKF_EnumDev == nullptr) {
    VENK_TRACE_FAILED_A("SkEnumDevice", "check entry point", kFunctionNotAvailable,
                        "NULL == pstEntryPoints->SKF_EnumDev");
    return kFunctionNotAvailable;
  }

  ULONG ulSize = 0;
  // A null buffer asks only for the size. A size too small means no device, a size too large is
  // malformed, and both are refused before allocating.
  HRESULT hr = SkfErrorToResult(entry.SKF_EnumDev(TRUE, nullptr, &ulSize));
  if (FAILED(hr)) {
    VENK_TRACE_FAILED_A("SkEnumDevice", "SKF_EnumDev(BufferSize)", hr, "SAR_OK != ulResult");
    return hr;
  }
  if (ulSize <= 2) {
    VENK_TRACE_FAILED_A("SkEnumDevice", "Check ulSize", kDeviceNotAvailable, "ulSize <= 2");
    return kDeviceNotAvailable;
  }
  if (ulSize > SKF_MAX_NAME_LIST) {
    VENK_TRACE_FAILED_A("SkEnumDevice", "Check ulSize", kDataFormatBad,
                        "ulSize > SKF_MAX_NAME_LIST");
    return kDataFormatBad;
  }
  VENK_TRACE_OK_A("SkEnumDevice", "SKF_EnumDev(BufferSize)");

  // One spare zero byte past what the library may fill.
  const size_t cbBuffer = static_cast<size_t>(ulSize) + 1;
  // Zero-filled, so bytes the library leaves unwritten read as zero, and the spare last byte is
  // always zero.
  std::unique_ptr<char[]> pszNameList(new (std::nothrow) char[cbBuffer]());
  if (!pszNameList) {
    VENK_TRACE_FAILED_A("SkEnumDevice", "new", SKF_E_OUTOFMEMORY, "!pszNameList");
    return SKF_E_OUTOFMEMORY;
  }
  // ulSize is rewritten with what the library claims to have filled, which may differ from its
  // first answer.
  hr = SkfErrorToResult(entry.SKF_EnumDev(TRUE, pszNameList.get(), &ulSize));
  if (FAILED(hr)) {
    VENK_TRACE_FAILED_A("SkEnumDevice", "SKF_EnumDev(Name)", hr, "SAR_OK != ulResult");
    return hr;
  }
  VENK_TRACE_OK_A("SkEnumDevice", "SKF_EnumDev(Name)");
  // The spare byte is left out of the bound, so a library claiming ulSize + 1 bytes is refused as
  // malformed.
  return SkParseNameList(pszNameList.get(), cbBuffer - 1, ulSize, strNameList);
}

HRESULT SkConnectDevice(SKF_MODULE* pstSKFModule, const char* pszDeviceName,
                        SKF_DEVICE** ppstDevice) {
  TraceHelperA scope("SkConnectDevice");
  if (pstSKFModule == nullptr || pstSKFModule->pstEntryPoints == nullptr ||
      pszDeviceName == nullptr || ppstDevice == nullptr) {
    VENK_TRACE_FAILED_A("SkConnectDevice", "check parameter", ERROR_INVALID_PARAMETER,
                        "NULL == pstSKFModule || NULL == pstSKFModule->pstEntryPoints");
    return ERROR_INVALID_PARAMETER;
  }
  const SKF_ENTRY_POINTS& entry = *pstSKFModule->pstEntryPoints;
  // Both of these calls are required. SKF_GetDevInfo and SKF_DisConnectDev are optional and
  // checked where they are used.
  if (entry.SKF_GetDevState == nullptr || entry.SKF_ConnectDev == nullptr) {
    VENK_TRACE_FAILED_A("SkConnectDevice", "check entry point", kFunctionNotAvailable,
                        "NULL == SKF_GetDevState || NULL == SKF_ConnectDev");
    return kFunctionNotAvailable;
  }

  // The SKF calls take a writable name; they get their own copy.
  const size_t cchName = std::strlen(pszDeviceName) + 1;
  std::unique_ptr<char[]> pszName(new (std::nothrow) char[cchName]);
  if (!pszName) {
    VENK_TRACE_FAILED_A("SkConnectDevice", "new", SKF_E_OUTOFMEMORY, "!pstDevice->pszDeviceName");
    return SKF_E_OUTOFMEMORY;
  }
  std::memcpy(pszName.get(), pszDeviceName, cchName);

  ULONG ulDevState = 0;
  HRESULT hr = SkfErrorToResult(entry.SKF_GetDevState(pszName.get(), &ulDevState));
  if (FAILED(hr)) {
    VENK_TRACE_FAILED_A("SkConnectDevice", "SKF_GetDevState", hr, "SAR_OK != ulResult");
    return hr;
  }
  // Any state but DEV_PRESENT_STATE stops here, before connecting, so no handle exists to release.
  if (ulDevState != DEV_PRESENT_STATE) {
    VENK_TRACE_FAILED_A("SkConnectDevice", "SKF_GetDevState", kDeviceNotAvailable,
                        "DEV_PRESENT_STATE != ulDevState");
    return kDeviceNotAvailable;
  }

  DEVHANDLE hDevice = nullptr;
  hr = SkfErrorToResult(entry.SKF_ConnectDev(pszName.get(), &hDevice));
  if (FAILED(hr)) {
    VENK_TRACE_FAILED_A("SkConnectDevice", "SKF_ConnectDev", hr, "SAR_OK != ulResult");
    return hr;
  }
  VENK_TRACE_OK_A("SkConnectDevice", "SKF_ConnectDev");

  // From here on a failure must not leave the device connected.
  auto abandon = [&](HRESULT code) {
    // The disconnect result is ignored so the caller sees the failure that caused it. Without
    // SKF_DisConnectDev the handle is left as it is.
    if (entry.SKF_DisConnectDev != nullptr) entry.SKF_DisConnectDev(hDevice);
    return code;
  };

  std::unique_ptr<DEVINFO> pstDevInfo;
  // When the library lacks SKF_GetDevInfo, pstDevInfo stays null in the record rather than failing
  // the connection.
  if (entry.SKF_GetDevInfo != nullptr) {
    pstDevInfo.reset(new (std::nothrow) DEVINFO());
    if (!pstDevInfo) {
      VENK_TRACE_FAILED_A("SkConnectDevice", "new", SKF_E_OUTOFMEMORY, "!pstDevInfo");
      return abandon(SKF_E_OUTOFMEMORY);
    }
    hr = SkfErrorToResult(entry.SKF_GetDevInfo(hDevice, pstDevInfo.get()));
    if (FAILED(hr)) {
      VENK_TRACE_FAILED_A("SkConnectDevice", "SKF_GetDevInfo", hr, "SAR_OK != ulResult");
      return abandon(hr);
    }
    VENK_TRACE_OK_A("SkConnectDevice", "SKF_GetDevInfo");
  }

  auto* pstDevice = new (std::nothrow) SKF_DEVICE;
  if (pstDevice == nullptr) {
    VENK_TRACE_FAILED_A("SkConnectDevice", "new", SKF_E_OUTOFMEMORY, "!pstDevice");
    return abandon(SKF_E_OUTOFMEMORY);
  }
  // Name, handle and device information move into the record. On each earlier return the
  // unique_ptrs free them instead.
  pstDevice->pstSKFModule = pstSKFModule;
  pstDevice->pszDeviceName = std::move(pszName);
  pstDevice->hDevice = hDevice;
  pstDevice->pstDevInfo = std::move(pstDevInfo);
  pstDevice->lRefCount = 1;
  // The device's reference keeps the module alive until SkReleaseDevice drops it.
  ++pstSKFModule->lRefCount;
  *ppstDevice = pstDevice;
  return VENK_OK;
}

HRESULT SkDisconnectDevice(SKF_DEVICE*& pstDevice) {
  TraceHelperA scope("SkDisconnectDevice");
  if (pstDevice == nullptr || pstDevice->pstSKFModule == nullptr) {
    VENK_TRACE_FAILED_A("SkDisconnectDevice", "check parameter", ERROR_INVALID_PARAMETER,
                        "NULL == pstDevice || NULL == pstDevice->pstSKFModule");
    return ERROR_INVALID_PARAMETER;
  }
  // Beyond the last reference nothing is asked of the library, and the caller's pointer stays set.
  if (pstDevice->lRefCount >= 2) {
    --pstDevice->lRefCount;
    return VENK_OK;
  }
  const SKF_ENTRY_POINTS* pstEntryPoints = pstDevice->pstSKFModule->pstEntryPoints.get();
  // Without the disconnect entry point the record is kept, as it is when the disconnect call
  // fails; SkReleaseDevice must then free it.
  if (pstEntryPoints == nullptr || pstEntryPoints->SKF_DisConnectDev == nullptr) {
    VENK_TRACE_FAILED_A("SkDisconnectDevice", "check entry point", kFunctionNotAvailable,
                        "NULL == pstEntryPoints || NULL == pstEntryPoints->SKF_DisConnectDev");
    return kFunctionNotAvailable;
  }
  HRESULT hr = SkfErrorToResult(pstEntryPoints->SKF_DisConnectDev(pstDevice->hDevice));
  if (FAILED(hr)) {
    VENK_TRACE_FAILED_A("SkDisconnectDevice", "SKF_DisConnectDev", hr, "SAR_OK != ulResult");
    return hr;
  }
  VENK_TRACE_OK_A("SkDisconnectDevice", "SKF_DisConnectDev");
  SkReleaseDevice(pstDevice);
  return VENK_OK;
}

void SkReleaseDevice(SKF_DEVICE*& pstDevice) {
  if (pstDevice == nullptr) return;
  // The module reference goes first, while the record still points at the module. Deleting the
  // record then frees its name and information.
  SKReleaseModule(pstDevice->pstSKFModule);
  delete pstDevice;
  pstDevice = nullptr;
}

void SKReleaseModule(SKF_MODULE*& pstSKFModule) {
  if (pstSKFModule == nullptr) return;
  // Only the last reference deletes the record; earlier calls leave the caller's pointer set.
  if (pstSKFModule->lRefCount >= 2) {
    --pstSKFModule->lRefCount;
    return;
  }
  delete pstSKFModule;  // its holder unloads the library
  pstSKFModule = nullptr;
}

}  // namespace orvana
