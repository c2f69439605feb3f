// The USB key device layer: a vendor's SKF library (GM/T 0016) loaded at run
// time, its present device found, connected and its device information read.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/kernel.h"
#include "platform/types.h"

namespace orvana {

// --- Declarations of the SKF interface (GM/T 0016), as far as we use them.

using DEVHANDLE = void*;
using HAPPLICATION = void*;
using HCONTAINER = void*;

inline constexpr ULONG SAR_OK = 0;
inline constexpr ULONG DEV_PRESENT_STATE = 1;

struct VERSION {
  BYTE major;
  BYTE minor;
};

struct DEVINFO {
  VERSION Version;
  char Manufacturer[64];
  char Issuer[64];
  char Label[32];
  char SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  ULONG AlgSymCap;
  ULONG AlgAsymCap;
  ULONG AlgHashCap;
  ULONG DevAuthAlgId;
  ULONG TotalSpace;
  ULONG FreeSpace;
  ULONG MaxECCBufferSize;
  ULONG MaxBufferSize;
  BYTE Reserved[64];
};
// The vendor libraries are built with natural alignment: two bytes of padding
// before AlgSymCap.
static_assert(offsetof(DEVINFO, Manufacturer) == 2);
static_assert(offsetof(DEVINFO, Issuer) == 66);
static_assert(offsetof(DEVINFO, Label) == 130);
static_assert(offsetof(DEVINFO, SerialNumber) == 162);
static_assert(offsetof(DEVINFO, HWVersion) == 194);
static_assert(offsetof(DEVINFO, FirmwareVersion) == 196);
static_assert(offsetof(DEVINFO, AlgSymCap) == 200);
static_assert(offsetof(DEVINFO, MaxBufferSize) == 228);
static_assert(offsetof(DEVINFO, Reserved) == 232);
static_assert(sizeof(DEVINFO) == 296);

using PFN_SKF_EnumDev = ULONG (*)(BOOL bPresent, char* szNameList, ULONG* pulSize);
using PFN_SKF_GetDevState = ULONG (*)(char* szDevName, ULONG* pulDevState);
using PFN_SKF_ConnectDev = ULONG (*)(char* szName, DEVHANDLE* phDev);
using PFN_SKF_DisConnectDev = ULONG (*)(DEVHANDLE hDev);
using PFN_SKF_GetDevInfo = ULONG (*)(DEVHANDLE hDev, DEVINFO* pDevInfo);

// Every entry point the module resolves; a function the library lacks stays
// null. Only the typed ones are ever called.
struct SKF_ENTRY_POINTS {
  PFN_SKF_EnumDev SKF_EnumDev;
  PFN_SKF_GetDevState SKF_GetDevState;
  PFN_SKF_ConnectDev SKF_ConnectDev;
  PFN_SKF_GetDevInfo SKF_GetDevInfo;
  PFN_SKF_DisConnectDev SKF_DisConnectDev;
  FARPROC SKF_VerifyPIN;
  FARPROC SKF_ClearSecureState;
  FARPROC SKF_EnumApplication;
  FARPROC SKF_CreateApplication;
  FARPROC SKF_OpenApplication;
  FARPROC SKF_CloseApplication;
  FARPROC SKF_DeleteApplication;
  FARPROC SKF_EnumFiles;
  FARPROC SKF_GetFileInfo;
  FARPROC SKF_CreateFile;
  FARPROC SKF_WriteFile;
  FARPROC SKF_ReadFile;
  FARPROC SKF_DeleteFile;
  FARPROC SKF_EnumContainer;
  FARPROC SKF_OpenContainer;
  FARPROC SKF_CloseContainer;
  FARPROC SKF_DeleteContainer;
  FARPROC SKF_CreateContainer;
  FARPROC SKF_ImportCertificate;
  FARPROC SKF_ExportCertificate;
  FARPROC SKF_RSASignData;
  FARPROC SKF_ECCSignData;
  FARPROC SKF_ImportSessionKey;
  FARPROC SKF_DecryptInit;
  FARPROC SKF_Decrypt;
  FARPROC SKF_DigestInit;
  FARPROC SKF_Digest;
  FARPROC SKF_GenRSAKeyPair;
  FARPROC SKF_ExportPublicKey;
  FARPROC SKF_ImportRSAKeyPair;
  FARPROC SKF_GenECCKeyPair;
  FARPROC SKF_ImportECCKeyPair;
  FARPROC SKF_CloseHandle;
};

// --- Records

// A loaded vendor library. One reference for the loader, one more per device
// connected through it.
struct SKF_MODULE {
  std::string strLibPath;  // UTF-8
  LONG lRefCount = 1;
  ScopedLibrary hModule;
  std::unique_ptr<SKF_ENTRY_POINTS> pstEntryPoints;
};

struct SKF_DEVICE {
  SKF_MODULE* pstSKFModule = nullptr;
  std::unique_ptr<char[]> pszDeviceName;
  DEVHANDLE hDevice = nullptr;
  std::unique_ptr<DEVINFO> pstDevInfo;  // null when the library cannot read it
  LONG lRefCount = 1;
};

// --- Result codes

// An SKF error e becomes (e & 0x0F0000FF) | 0xA0000000 (0x0A0000xx gives
// 0xAA0000xx); SAR_OK stays 0.
HRESULT SkfErrorToResult(ULONG ulResult);

// The longest device name list taken from a library; a size query beyond it
// is refused as malformed rather than allocated.
inline constexpr ULONG SKF_MAX_NAME_LIST = 64 * 1024;

// Out of memory in the device layer.
inline constexpr HRESULT SKF_E_OUTOFMEMORY = -1;

// --- Device layer

// The names of the present devices joined by "|". Failures: 87 (a plain error
// number) for a missing module or table, 0xA0074003 without SKF_EnumDev,
// 0xA0074005 for an empty list, 0xA0074004 for a malformed one or one longer
// than SKF_MAX_NAME_LIST.
HRESULT SkEnumDevice(SKF_MODULE* pstSKFModule, std::string& strNameList);

// The answer of the listing call: `ulSize` bytes claimed in a buffer of
// `cbBuffer` bytes, ending with two zero bytes, names separated by one.
HRESULT SkParseNameList(const char* pszNameList, size_t cbBuffer, ULONG ulSize,
                        std::string& strNameList);

// Connects the named device and reads its information when the library can;
// raises the module's reference count.
HRESULT SkConnectDevice(SKF_MODULE* pstSKFModule, const char* pszDeviceName,
                        SKF_DEVICE** ppstDevice);

// Drops one reference; the last one disconnects, releases the module
// reference and clears the caller's pointer. A failed disconnection keeps the
// record.
HRESULT SkDisconnectDevice(SKF_DEVICE*& pstDevice);

// Frees a record without asking the library: for a device whose
// disconnection failed, before its library goes away.
void SkReleaseDevice(SKF_DEVICE*& pstDevice);

// Drops one module reference; the last one unloads the library and clears
// the caller's pointer.
void SKReleaseModule(SKF_MODULE*& pstSKFModule);

}  // namespace orvana
