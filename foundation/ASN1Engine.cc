/*
 * Builds DER elements and reads them back into a tree of nodes that point into the caller's
 * buffer. ASN1Encode writes a tag, the minimal length field from CalculateASNValueLength and an
 * unchanged copy of the value; ASN1EncodeUnsignedInteger trims a magnitude before handing it to
 * ASN1Encode, and EncodeObject passes whole structures to the platform encoder. DecodeASN1Memory
 * reads the root header with ParseASN1TLV, then ParseNode descends recursively, reading each
 * child's header the same way, sharing one counter that caps the node count, and keeping every
 * offset inside both the buffer and the parent's value. Indefinite lengths are resolved in place,
 * so after a successful decode every node has a definite valueLength and totalLength. The encoders
 * write their outputs only on success.
 */
#include "foundation/ASN1Engine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/crypt32.h"
#include "platform/kernel.h"

#define VENK_TRACE_UNIT "ASN1Engine"

namespace {

// Names the tags ASN1Encode accepts, for its trace; a null return is how ASN1Encode refuses every
// other tag.
const char16_t* EncodedKind(BYTE tag) {
  switch (tag) {
    case 0x02:
      return u"INTEGER";
    case 0x04:
      return u"OCTET STRING";
    case 0x06:
      return u"OBJECT IDENTIFIER";
    case 0x0C:
      return u"UTF8String";
    case 0x13:
      return u"PrintableString";
    case 0x16:
      return u"IA5String";
    case 0x1E:
      return u"BMPString";
    case 0x30:
      return u"SEQUENCE";
    case 0x31:
      return u"SET";
    case 0x80:
      return u"[0] primitive";
    case 0xA0:
      return u"[0] constructed";
    default:
      return nullptr;
  }
}

// Names of the universal primitive tags, for the extra PrintNode line.
const char16_t* UniversalKind(BYTE tag) {
  static constexpr const char16_t* kNames[0x20] = {u"EOC",
                                                   u"BOOLEAN",
                                                   u"INTEGER",
                                                   u"BIT STRING",
                                                   u"OCTET STRING",
                                                   u"NULL",
                                                   u"OBJECT IDENTIFIER",
                                                   u"ObjectDescriptor",
                                                   u"EXTERNAL",
                                                   u"REAL",
                                                   u"ENUMERATED",
                                                   u"EMBEDDED PDV",
                                                   u"UTF8String",
                                                   u"RELATIVE-OID",
                                                   u"universal 14",
                                                   u"universal 15",
                                                   u"universal 16",
                                                   u"universal 17",
                                                   u"NumericString",
                                                   u"PrintableString",
                                                   u"T61String",
                                                   u"VideotexString",
                                                   u"IA5String",
                                                   u"UTCTime",
                                                   u"GeneralizedTime",
                                                   u"GraphicString",
                                                   u"VisibleString",
                                                   u"GeneralString",
                                                   u"UniversalString",
                                                   u"CHARACTER STRING",
                                                   u"BMPString",
                                                   u"universal 31"};
  // PrintNode calls this only for tags below 0x20, where the mask leaves the tag unchanged; for
  // any other tag the mask still keeps the index within the 32 entries.
  return kNames[tag & 0x1F];
}

// What ParseASN1TLV reads: one tag and its length field.
struct TLV {
  BYTE tag = 0;
  uint32_t lengthOctets = 0;
  uint32_t valueLength = 0;
  // An absolute index into the whole buffer, not an offset from the parent.
  uint64_t valueOffset = 0;
  uint16_t indefinite = 0;
};

constexpr int kFail = -1;
// A long-form length field of more octets than this cannot describe an
// element inside a 32-bit sized buffer.
constexpr uint32_t kMaxLengthOctets = 4;

// pos is the first length octet and must lie before both end and dataSize. A byte below 0x80 is
// the length itself, 0x80 marks an indefinite length, and otherwise the low seven bits count the
// octets that follow: 82 01 00 gives length 256, lengthOctets 3 and valueOffset pos + 3.
int GetASN1ValueLength(const BYTE* data, uint32_t dataSize, uint64_t pos, uint64_t end, TLV& tlv) {
  if (pos >= end || pos >= dataSize) return kFail;
  BYTE b = data[pos];
  if (b < 0x80) {
    tlv.lengthOctets = 1;
    tlv.valueLength = b;
    tlv.valueOffset = pos + 1;
  } else if (b == 0x80) {
    tlv.lengthOctets = 1;
    tlv.valueLength = ASN1_LENGTH_UNRESOLVED;
    tlv.valueOffset = pos + 1;
    tlv.indefinite = 1;
  } else {
    uint32_t n = b & 0x7Fu;
    // Since b is above 0x80 here, n is at least 1; more than four octets fail (0x85 does), and so
    // does a last length octet at pos + n that falls outside the buffer.
    if (n > kMaxLengthOctets || pos + n >= dataSize) return kFail;
    uint32_t length = 0;
    // Big-endian accumulation; four octets at most always fit in 32 bits.
    for (uint32_t i = 1; i <= n; ++i) length = length << 8 | data[pos + i];
    tlv.lengthOctets = n + 1;
    tlv.valueLength = length;
    tlv.valueOffset = pos + n + 1;
  }
  return 0;
}

// The tag and the first length octet must both lie before end, so an element needs at least two
// header octets before its bound.
int ParseASN1TLV(const BYTE* data, uint32_t dataSize, uint64_t pos, uint64_t end, TLV& tlv) {
  if (pos >= end || pos >= dataSize) return kFail;
  tlv.tag = data[pos];
  return GetASN1ValueLength(data, dataSize, pos + 1, end, tlv);
}

// Adds the single tag octet: lengthOctets 2 and valueLength 0x83 give 134. The sum is taken in 64
// bits and clamped to ASN1_LENGTH_UNRESOLVED, so a huge valueLength cannot wrap to a small total.
uint32_t TotalLength(uint32_t lengthOctets, uint64_t valueLength) {
  uint64_t total = 1 + uint64_t{lengthOctets} + valueLength;
  return static_cast<uint32_t>(std::min<uint64_t>(total, ASN1_LENGTH_UNRESOLVED));
}

std::unique_ptr<ASN1Node> MakeNode(const TLV& tlv, const BYTE* data, uint32_t dataSize,
                                   ASN1Node* parent) {
  auto node = std::make_unique<ASN1Node>();
  node->data = data;
  node->dataSize = dataSize;
  node->tag = tlv.tag;
  node->lengthOctets = tlv.lengthOctets;
  node->valueLength = tlv.valueLength;
  node->valueOffset = tlv.valueOffset;
  node->indefinite = tlv.indefinite;
  // An indefinite node stays unresolved until ParseNode or GetInfiniteLength sets its lengths.
  node->totalLength =
      tlv.indefinite ? ASN1_LENGTH_UNRESOLVED : TotalLength(tlv.lengthOctets, tlv.valueLength);
  node->parent = parent;
  return node;
}

// Leaves are universal tags below 0x20 and context-specific tags 0x80 to 0x8F; any other tag, such
// as 0x24 or 0x90, is parsed as a run of elements whatever its constructed bit says.
bool IsLeaf(BYTE tag) { return tag < 0x20 || (tag >= 0x80 && tag <= 0x8F); }

// Every failure inside the tree is traced under ParseNode and returns -1, the value of
// ASN1_TREE_FAILED.
int Fail(const char16_t* step, const char16_t* reason) {
  VENK_TRACE_FAILURE(u"ParseNode", step, reason, kFail);
  return kFail;
}

// Resolves an indefinite primitive by the first two zero octets after its
// value offset; without them the node stays unresolved.
int GetInfiniteLength(ASN1Node& node) {
  if (node.indefinite != 1) return kFail;
  for (uint64_t i = node.valueOffset; i + 1 < node.dataSize; ++i) {
    if (node.data[i] == 0 && node.data[i + 1] == 0) {
      // The length counts both zero octets: for 04 80 41 42 00 00 with valueOffset 4 the pair sits
      // at index 6, giving 6 + 2 - 4 = 4 and totalLength 6.
      uint64_t length = i + 2 - node.valueOffset;
      node.valueLength = static_cast<uint32_t>(length);
      node.totalLength = TotalLength(node.lengthOctets, length);
      node.indefinite = 0;
      return 0;
    }
  }
  // Success even when no pair is found; the still-set indefinite flag is turned into a failure by
  // ParseNode's child check or DecodeASN1Memory's root check. The scan is bounded by the buffer,
  // not by the parent, whose child check then rejects a pair beyond its end.
  return 0;
}

int ParseNode(ASN1Node& node, uint32_t& counter) {
  // The pre-increment counts this node, root included, so the 256th node of one decode fails.
  if (++counter > ASN1_MAX_NODES) return Fail(u"Check node count", u"nNodeCount >= 256");
  const uint64_t definiteEnd = node.valueOffset + node.valueLength;
  // The 64-bit sum keeps a length near 0xFFFFFFFF from wrapping; an indefinite node has no end to
  // check yet.
  if (!node.indefinite && definiteEnd > node.dataSize) {
    return Fail(u"Check value length", u"node beyond the data");
  }
  if (IsLeaf(node.tag)) return node.indefinite ? GetInfiniteLength(node) : 0;
  // An empty definite container has no children; reading one would step past its value.
  if (!node.indefinite && node.valueLength == 0) return 0;

  // An indefinite node has no end of its own, so only the dataSize check in ParseASN1TLV bounds
  // its children.
  const uint64_t end = node.indefinite ? uint64_t{ASN1_LENGTH_UNRESOLVED} : definiteEnd;
  uint64_t consumed = 0;
  while (true) {
    TLV tlv;
    if (ParseASN1TLV(node.data, node.dataSize, node.valueOffset + consumed, end, tlv) != 0) {
      return Fail(u"ParseASN1TLV", u"element beyond its bound");
    }
    auto child = MakeNode(tlv, node.data, node.dataSize, &node);
    PrintNode(*child);
    // The first failure is passed up unchanged; the failed child is dropped, so a partial tree
    // keeps only the earlier children.
    if (int r = ParseNode(*child, counter); r != 0) return r;
    // Every element, resolved indefinite ones too, lies inside its parent.
    const uint64_t childEnd = child->valueOffset + child->valueLength;
    // childEnd equals node.valueOffset plus the consumed count after this child, so childEnd <=
    // end keeps consumed within valueLength and stops a definite loop exactly at the value's end.
    // An indefinite child at this point can only be an unresolved primitive, because an indefinite
    // container either resolves or fails inside its own ParseNode.
    if (child->indefinite || childEnd > node.dataSize || childEnd > end) {
      return Fail(u"Check child length", u"child beyond its parent");
    }
    consumed += child->totalLength;
    node.children.push_back(std::move(child));

    // End-of-contents is looked for only after a child, so the first element of an indefinite
    // container is always read as a child.
    if (node.indefinite) {
      const uint64_t at = node.valueOffset + consumed;
      // Fewer than two octets remain: 30 80 02 01 05 00 gives at 5, and 7 > 6.
      if (at + 2 > node.dataSize) return Fail(u"Check end-of-contents", u"no end-of-contents");
      if (node.data[at] == 0 && node.data[at + 1] == 0) {
        // The two end-of-contents octets count: 30 80 02 01 05 00 00 gives 3 + 2 = 5 and
        // totalLength 7.
        node.valueLength = static_cast<uint32_t>(consumed + 2);
        node.totalLength = TotalLength(node.lengthOctets, consumed + 2);
        node.indefinite = 0;
        if (node.valueOffset + node.valueLength > node.dataSize) {
          return Fail(u"Check total length", u"node beyond the data");
        }
        PrintNode(node);
        return 0;
      }
    } else if (consumed >= node.valueLength) {
      return 0;
    }
  }
}

}  // namespace

// Zero leaves both outputs untouched. For 0x1234 the loop stops at n = 2 because 0x1234 >> 16 is
// 0, giving 82 12 34.
HRESULT CalculateASNValueLength(DWORD valueLength, std::vector<uint8_t>& lengthOctets,
                                DWORD& count) {
  TraceHelper scope(u"CalculateASNValueLength");
  if (valueLength == 0) {
    VENK_TRACE_FAILURE(u"CalculateASNValueLength", u"Check parameter", u"0 == dwValueLength",
                       E_FAIL);
    return E_FAIL;
  }
  std::vector<uint8_t> field;
  if (valueLength < 0x80) {
    field.push_back(static_cast<uint8_t>(valueLength));
  } else {
    uint8_t n = 1;
    while (n < 4 && (valueLength >> (8 * n)) != 0) ++n;
    field.push_back(static_cast<uint8_t>(0x80 | n));
    for (int i = n - 1; i >= 0; --i) field.push_back(static_cast<uint8_t>(valueLength >> (8 * i)));
  }
  count = static_cast<DWORD>(field.size());
  lengthOctets = std::move(field);
  return VENK_OK;
}

HRESULT ASN1Encode(BYTE tag, const BYTE* value, DWORD valueLength, std::vector<uint8_t>& encoded,
                   DWORD& encodedLength) {
  TraceHelper scope(u"ASN1Encode");
  const char16_t* kind = EncodedKind(tag);
  if (kind == nullptr) {
    TraceInt(TRACE_FLAG_ERROR, tag);
    VENK_TRACE_FAILURE(u"ASN1Encode", u"Check tag", u"unsupported tag", E_FAIL);
    return E_FAIL;
  }
  TraceStep(u"ASN1Encode", kind);
  std::vector<uint8_t> lengthField;
  DWORD lengthCount = 0;
  // The length is checked before the pointer, so a null value with length 0 gets E_FAIL, and only
  // a nonzero length with a null value gets E_POINTER.
  HRESULT hr = CalculateASNValueLength(valueLength, lengthField, lengthCount);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(u"ASN1Encode", u"CalculateASNValueLength", u"FAILED(hResult)", hr);
    return hr;
  }
  if (value == nullptr) {
    VENK_TRACE_FAILURE(u"ASN1Encode", u"Check parameter", u"NULL == pbyValue", E_POINTER);
    return E_POINTER;
  }
  const uint64_t total = 1 + uint64_t{lengthCount} + valueLength;
  std::vector<uint8_t> out;
  try {
    // A total above UINT32_MAX, such as 0xFFFFFFFF value octets plus six header octets, cannot be
    // reported in encodedLength and is refused as out of memory.
    if (total > UINT32_MAX) throw std::bad_alloc();
    out.resize(static_cast<size_t>(total));
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(u"ASN1Encode", u"New Memory", u"NULL == pbyEncoded", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  out[0] = tag;
  std::memcpy(out.data() + 1, lengthField.data(), lengthCount);
  // The value goes in unchanged, so an INTEGER gets no sign octet here.
  std::memcpy(out.data() + 1 + lengthCount, value, valueLength);
  encodedLength = static_cast<DWORD>(total);
  encoded = std::move(out);
  return VENK_OK;
}

HRESULT ASN1EncodeUnsignedInteger(const BYTE* magnitude, DWORD length,
                                  std::vector<uint8_t>& encoded, DWORD& encodedLength) {
  if (magnitude == nullptr || length == 0) return E_FAIL;
  DWORD skip = 0;
  while (skip + 1 < length && magnitude[skip] == 0x00 && magnitude[skip + 1] < 0x80) ++skip;
  std::vector<uint8_t> value;
  // A remaining top octet of 0x80 or more gets a zero in front, so 80 becomes 00 80.
  if (magnitude[skip] >= 0x80) value.push_back(0x00);
  value.insert(value.end(), magnitude + skip, magnitude + length);
  return ASN1Encode(0x02, value.data(), static_cast<DWORD>(value.size()), encoded, encodedLength);
}

HRESULT EncodeObject(LPCSTR structType, const void* structInfo, std::vector<uint8_t>& encoded,
                     DWORD& encodedLength) {
  TraceHelper scope(u"EncodeObject");
  constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  // A failure that left no error number must still read as a failure.
  auto failure = [] {
    // HRESULT_FROM_WIN32 of 0 is 0, not negative, so a call that set no error yields E_FAIL.
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    return hr < 0 ? hr : E_FAIL;
  };
  // Most encodings fit a first buffer, which saves encoding them twice (once
  // for the length); a larger one reports its length and is encoded again.
  constexpr DWORD kFirstGuess = 4096;
  std::vector<uint8_t> out;
  // size is in and out: the buffer's capacity goes in, and the written or needed length comes
  // back.
  DWORD size = kFirstGuess;
  try {
    out.resize(size);
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(u"EncodeObject", u"New Memory", u"NULL == pbyEncoded", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  if (CryptEncodeObject(kEncoding, structType, structInfo, out.data(), &size)) {
    out.resize(size);
    encodedLength = size;
    encoded = std::move(out);
    return VENK_OK;
  }
  // Only ERROR_MORE_DATA, with size now holding the needed length, leads to the second call; any
  // other error returns with the outputs untouched.
  if (GetLastError() != ERROR_MORE_DATA) {
    HRESULT hr = failure();
    VENK_TRACE_FAILURE(u"EncodeObject", u"CryptEncodeObject - get length", u"FALSE == bResult", hr);
    return hr;
  }
  try {
    out.resize(size);
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(u"EncodeObject", u"New Memory", u"NULL == pbyEncoded", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  if (!CryptEncodeObject(kEncoding, structType, structInfo, out.data(), &size)) {
    HRESULT hr = failure();
    VENK_TRACE_FAILURE(u"EncodeObject", u"CryptEncodeObject - get value", u"FALSE == bResult", hr);
    return hr;
  }
  out.resize(size);
  encodedLength = size;
  encoded = std::move(out);
  return VENK_OK;
}

HRESULT DecodeASN1Memory(std::unique_ptr<ASN1Node>& root, const BYTE* data, DWORD dataSize) {
  TraceHelper scope(u"DecodeASN1Memory");
  // Cleared first, so an unreadable root leaves root null.
  root.reset();
  uint32_t counter = 0;
  TLV tlv;
  // The bound is the last byte, so fewer than three bytes never make a root.
  if (data == nullptr || dataSize == 0 || ParseASN1TLV(data, dataSize, 0, dataSize - 1, tlv) != 0) {
    VENK_TRACE_FAILURE(u"DecodeASN1Memory", u"ParseASN1TLV", u"root element unreadable",
                       ASN1_DECODE_FAILED);
    return ASN1_DECODE_FAILED;
  }
  root = MakeNode(tlv, data, dataSize, nullptr);
  PrintNode(*root);
  int result = ParseNode(*root, counter);
  // ParseNode accepts an indefinite primitive that stays unresolved, and nothing else checks the
  // root, so an unresolved root is failed here.
  if (result == 0 && root->indefinite) {
    result = Fail(u"GetInfiniteLength", u"root without end-of-contents");
  }
  // 0 is S_OK. On -1 the root stays set and holds the children parsed before the failure.
  return result;
}

void PrintNode(const ASN1Node& node) {
  // With info tracing off, this check is all the decoder spends per node.
  if (!TraceIsEnabled(TRACE_FLAG_INFO)) return;
  TraceTextW(TRACE_FLAG_INFO, u"PrintNode - tag, value length, value offset");
  TraceInt2(TRACE_FLAG_INFO, node.tag, static_cast<int32_t>(node.valueLength));
  TraceInt64(TRACE_FLAG_INFO, static_cast<int64_t>(node.valueOffset));
  if (node.tag < 0x20) TraceTextW(TRACE_FLAG_INFO, UniversalKind(node.tag));
}
