// The system's own DER tools: a TLV encoder, a wrapper around the platform's
// structure encoder, and a bounded memory decoder whose nodes point into the
// caller's buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/types.h"

// The root element could not be read (ResultFromCode turns it into 0xA0071041).
// Failures inside the tree return -1.
inline constexpr HRESULT ASN1_DECODE_FAILED = 0x20001041;
inline constexpr HRESULT ASN1_TREE_FAILED = -1;

// One decode creates at most this many nodes, root included.
inline constexpr uint32_t ASN1_MAX_NODES = 255;

inline constexpr uint32_t ASN1_LENGTH_UNRESOLVED = 0xFFFFFFFF;

// One decoded element. The value is the byte range
// [valueOffset, valueOffset + valueLength) of `data`; a resolved indefinite
// length includes the two end-of-contents octets.
struct ASN1Node {
  const BYTE* data = nullptr;  // the caller's buffer, shared by the tree, not owned
  BYTE tag = 0;                // single-octet tags only
  uint32_t lengthOctets = 0;   // 1, or 1 + n for the long form
  uint32_t valueLength = 0;    // ASN1_LENGTH_UNRESOLVED while indefinite
  uint64_t valueOffset = 0;
  uint32_t totalLength = 0;  // tag + length field + value; unresolved like valueLength
  uint16_t indefinite = 0;
  uint32_t dataSize = 0;
  ASN1Node* parent = nullptr;
  std::vector<std::unique_ptr<ASN1Node>> children;
};

// The minimal definite length field for a value of `valueLength` octets
// (E_FAIL for 0).
HRESULT CalculateASNValueLength(DWORD valueLength, std::vector<uint8_t>& lengthOctets,
                                DWORD& count);

// Tag, length field and an unchanged copy of the value. Only INTEGER, OCTET
// STRING, OID, UTF8String, PrintableString, IA5String, BMPString, SEQUENCE,
// SET and [0] (primitive 0x80, constructed 0xA0) are accepted; E_FAIL otherwise
// and for an empty value.
HRESULT ASN1Encode(BYTE tag, const BYTE* value, DWORD valueLength, std::vector<uint8_t>& encoded,
                   DWORD& encodedLength);

// A non-negative INTEGER from a big-endian magnitude, in the minimal form strict
// DER readers insist on: redundant leading zero octets dropped, one zero octet
// put back when the top bit would read as a sign. E_FAIL for an empty magnitude.
HRESULT ASN1EncodeUnsignedInteger(const BYTE* magnitude, DWORD length,
                                  std::vector<uint8_t>& encoded, DWORD& encodedLength);

// The platform encoding (X.509 | PKCS#7) of a structure, e.g. PKCS_ATTRIBUTE.
HRESULT EncodeObject(LPCSTR structType, const void* structInfo, std::vector<uint8_t>& encoded,
                     DWORD& encodedLength);

// Parses the element at the start of `data` and everything inside it. The
// root is handed out even when the tree fails; `data` must outlive it.
HRESULT DecodeASN1Memory(std::unique_ptr<ASN1Node>& root, const BYTE* data, DWORD dataSize);

// Logs tag, value length and offset, never the value.
void PrintNode(const ASN1Node& node);
