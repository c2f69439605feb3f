// Reading the identifier of the attached USB key: the signing agent's key-ID
// operation and the steps from a key type to a connected device.
#pragma once

#include <string>

#include "Orvana/SKFDevice.h"
#include "platform/types.h"

namespace orvana {

// Result when the device was connected but its library cannot read device
// information, so there is no serial number to hand out: "The specify
// function not available." (the library lacks SKF_GetDevInfo).
inline constexpr HRESULT KEYID_E_NO_DEVICE_INFO = MakeHr(0xA0074003);

// The serial number of the one present device of the vendor library named by
// `bstrKeyType`. `keyId` is always set: the identifier, or empty on failure.
// The agent records the result as its last error.
HRESULT GetKeyID(const char16_t* bstrKeyType, std::u16string& keyId);

// "VENK_<type>_GMAPI.so". The type must be a plain file-name component (no
// "\", "/", ":" or ".."): E_INVALIDARG otherwise.
HRESULT GetDLLNameByKeyNumber(const char* pszKeyType, std::u16string& wstrLibName);

// The library's path in the system folder.
HRESULT GetLibraryPath(const char16_t* lpwLibName, std::u16string& wstrLibPath);

// Loads the library and resolves its entry points; the caller releases the
// record with SKReleaseModule.
HRESULT SKLoadModule(const char16_t* lpwLibPath, SKF_MODULE** ppstSKFModule);

// Connects the single present device: 0x80070004 without any, 0xA0071601
// with more than one.
HRESULT SKGetDevice(SKF_MODULE* pstSKFModule, SKF_DEVICE** ppstDevice);

// The key identifier of a device record: SerialNumber up to its first zero
// byte, within its 32 bytes, UTF-8 read as UTF-16.
HRESULT GetDeviceSerialNumber(const DEVINFO& stDevInfo, std::u16string& wstrSerial);

}  // namespace orvana
