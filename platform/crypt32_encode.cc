// CryptEncodeObject for the structures the system asks for, built on OpenSSL's
// ASN.1 templates. Caller-supplied DER (attribute values, parameters, names,
// content) must be exactly one well-formed element and is written unchanged.
#include <openssl/asn1t.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/crypt32.h"
#include "platform/kernel.h"
#include "platform/ossl.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One attribute is a SEQUENCE of an OID and a SET OF values. Each value is held as a parsed
// ASN1_TYPE, so the caller's DER is written back unchanged.
struct VenkAttribute {
  ASN1_OBJECT* type;
  STACK_OF(ASN1_TYPE) * values;
};
// This generates the typed sk_VenkAttribute_* stack functions that BuildAttributes uses to collect
// attributes.
DEFINE_STACK_OF(VenkAttribute)

struct VenkAlgorithm {
  ASN1_OBJECT* algorithm;
  // The template marks this optional, but BuildAlgorithm always fills it, with NULL when no
  // parameters are given. So every algorithm this file encodes carries a parameters element.
  ASN1_TYPE* parameters;
};

struct VenkContentInfo {
  ASN1_OBJECT* contentType;
  // Left null when the caller's Content is empty, which omits the explicit [0] wrapper entirely.
  ASN1_TYPE* content;
};

struct VenkIssuerSerial {
  // The issuer is kept as ANY so the caller's encoded Name goes out byte for byte.
  ASN1_TYPE* issuer;
  ASN1_INTEGER* serial;
};

// The field order must match the VenkSignerInfo template below, since the template fixes the DER
// order. A null attribute stack drops its implicit [0] or [1] SET.
struct VenkSignerInfo {
  ASN1_INTEGER* version;
  VenkIssuerSerial* issuerAndSerial;
  VenkAlgorithm* digestAlgorithm;
  STACK_OF(VenkAttribute) * authAttrs;
  VenkAlgorithm* digestEncryptionAlgorithm;
  ASN1_OCTET_STRING* encryptedDigest;
  STACK_OF(VenkAttribute) * unauthAttrs;
};

// clang-format off
ASN1_SEQUENCE(VenkAttribute) = {
  ASN1_SIMPLE(VenkAttribute, type, ASN1_OBJECT),
  ASN1_SET_OF(VenkAttribute, values, ASN1_ANY),
} static_ASN1_SEQUENCE_END(VenkAttribute)

ASN1_SEQUENCE(VenkAlgorithm) = {
  ASN1_SIMPLE(VenkAlgorithm, algorithm, ASN1_OBJECT),
  ASN1_OPT(VenkAlgorithm, parameters, ASN1_ANY),
} static_ASN1_SEQUENCE_END(VenkAlgorithm)

ASN1_SEQUENCE(VenkContentInfo) = {
  ASN1_SIMPLE(VenkContentInfo, contentType, ASN1_OBJECT),
  ASN1_EXP_OPT(VenkContentInfo, content, ASN1_ANY, 0),
} static_ASN1_SEQUENCE_END(VenkContentInfo)

ASN1_SEQUENCE(VenkIssuerSerial) = {
  ASN1_SIMPLE(VenkIssuerSerial, issuer, ASN1_ANY),
  ASN1_SIMPLE(VenkIssuerSerial, serial, ASN1_INTEGER),
} static_ASN1_SEQUENCE_END(VenkIssuerSerial)

ASN1_SEQUENCE(VenkSignerInfo) = {
  ASN1_SIMPLE(VenkSignerInfo, version, ASN1_INTEGER),
  ASN1_SIMPLE(VenkSignerInfo, issuerAndSerial, VenkIssuerSerial),
  ASN1_SIMPLE(VenkSignerInfo, digestAlgorithm, VenkAlgorithm),
  ASN1_IMP_SET_OF_OPT(VenkSignerInfo, authAttrs, VenkAttribute, 0),
  ASN1_SIMPLE(VenkSignerInfo, digestEncryptionAlgorithm, VenkAlgorithm),
  ASN1_SIMPLE(VenkSignerInfo, encryptedDigest, ASN1_OCTET_STRING),
  ASN1_IMP_SET_OF_OPT(VenkSignerInfo, unauthAttrs, VenkAttribute, 1),
} static_ASN1_SEQUENCE_END(VenkSignerInfo)
    // clang-format on

    // A template structure together with the item that frees it and its fields.
    template <typename T>
    struct ItemFree {
  // ASN1_item_free walks this template to free the nested fields as well as the structure itself.
  const ASN1_ITEM* item;
  void operator()(T* p) const { ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(p), item); }
};
template <typename T>
using ItemPtr = std::unique_ptr<T, ItemFree<T>>;

// Zeroed, so that a failure half-way frees only the fields already set.
template <typename T>
ItemPtr<T> NewItem(const ASN1_ITEM* item) {
  // OPENSSL_zalloc returns null on failure, so the pointer comes back empty and callers check it
  // before use.
  return ItemPtr<T>(static_cast<T*>(OPENSSL_zalloc(sizeof(T))), ItemFree<T>{item});
}

// Encoder steps report 0 or the last-error value to leave behind.
using Status = DWORD;
// Zero means success, so `if (Status s = step())` enters its body only on failure and returns that
// status unchanged.
constexpr Status kOk = 0;
constexpr Status kBadEncode = static_cast<Status>(CRYPT_E_BAD_ENCODE);
constexpr Status kInvalidArg = static_cast<Status>(E_INVALIDARG);
constexpr Status kNoMemory = static_cast<Status>(E_OUTOFMEMORY);

// With a null output pointer, ASN1_item_i2d allocates the buffer itself. The bytes are copied into
// `out` and the OpenSSL buffer is freed; a length of zero or less means failure.
Status ItemToBytes(const void* value, const ASN1_ITEM* item, Bytes& out) {
  unsigned char* der = nullptr;
  int n = ASN1_item_i2d(static_cast<const ASN1_VALUE*>(value), &der, item);
  if (n <= 0) return kBadEncode;
  out.assign(der, der + n);
  OPENSSL_free(der);
  return kOk;
}

// An empty blob may carry a null pointer, but a non-empty one must point at data.
bool BlobValid(const CRYPTOAPI_BLOB& blob) { return blob.cbData == 0 || blob.pbData != nullptr; }

// Null or empty text is rejected as an invalid argument. So is text that OBJ_txt2obj cannot parse.
Status ObjectFromText(LPCSTR text, ASN1_OBJECT*& out) {
  if (text == nullptr || *text == 0) return kInvalidArg;
  out = OBJ_txt2obj(text, 1);  // dotted form only, never a name
  return out ? kOk : kInvalidArg;
}

// Exactly one DER element, nothing after it.
Status ElementFromBlob(const CRYPTOAPI_BLOB& blob, ASN1_TYPE*& out) {
  // Unlike BlobValid, an empty blob fails here. Callers that give empty its own meaning (NULL
  // parameters, absent content) must test for that before calling.
  if (blob.cbData == 0 || blob.pbData == nullptr) return kBadEncode;
  const unsigned char* p = blob.pbData;
  UniqueAsn1Type element(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(blob.cbData)));
  // d2i advances p past the element it parsed. Trailing bytes leave p short of the end: for
  // example 05 00 00 parses as NULL and leaves one byte, so it is rejected.
  if (!element || p != blob.pbData + blob.cbData) return kBadEncode;
  out = element.release();
  return kOk;
}

// Supplies the NULL value that BuildAlgorithm writes when the parameters blob is empty.
Status NullElement(ASN1_TYPE*& out) {
  out = ASN1_TYPE_new();
  if (!out) return kNoMemory;
  ASN1_TYPE_set(out, V_ASN1_NULL, nullptr);
  return kOk;
}

// Wraps content octets as a value of `type` (ASN1_TYPE takes the string).
Status StringElement(int type, const uint8_t* data, size_t size, ASN1_TYPE*& out) {
  // ASN1_STRING_set takes an int length, so larger sizes cannot be stored.
  if (size > INT32_MAX) return kBadEncode;
  UniqueAsn1String str(ASN1_STRING_type_new(type));
  if (!str || !ASN1_STRING_set(str.get(), data, static_cast<int>(size))) return kNoMemory;
  // If this allocation fails, str still owns the string and frees it.
  out = ASN1_TYPE_new();
  if (!out) return kNoMemory;
  ASN1_TYPE_set(out, type, str.release());
  return kOk;
}

// The blob is little-endian two's complement; DER wants the shortest
// big-endian form.
Status IntegerFromBlob(const CRYPT_INTEGER_BLOB& blob, ASN1_INTEGER*& out) {
  // Worked examples. {05 00 00} reverses to 00 00 05, and two redundant zero bytes are skipped,
  // leaving 05. {FF FF} (-1) becomes FF. {80 00} (128) stays 00 80, because dropping the 00 would
  // make it negative. An empty blob becomes a single 00, which is zero.
  Bytes content(blob.pbData, blob.pbData + blob.cbData);
  std::reverse(content.begin(), content.end());
  size_t skip = 0;
  while (skip + 1 < content.size() && ((content[skip] == 0x00 && content[skip + 1] < 0x80) ||
                                       (content[skip] == 0xFF && content[skip + 1] >= 0x80))) {
    ++skip;
  }
  content.erase(content.begin(), content.begin() + static_cast<ptrdiff_t>(skip));
  if (content.empty()) content.push_back(0);
  // The cap keeps the content length, and the header size that ASN1_object_size adds to it, within
  // int range.
  if (content.size() > INT32_MAX / 2) return kBadEncode;
  int length = static_cast<int>(content.size());
  // The INTEGER header and content are built by hand and then parsed back with d2i. The resulting
  // ASN1_INTEGER takes its sign from the leading bit of the content.
  Bytes der(static_cast<size_t>(ASN1_object_size(0, length, V_ASN1_INTEGER)));
  unsigned char* w = der.data();
  ASN1_put_object(&w, 0, length, V_ASN1_INTEGER, V_ASN1_UNIVERSAL);
  std::memcpy(w, content.data(), content.size());
  const unsigned char* r = der.data();
  out = d2i_ASN1_INTEGER(nullptr, &r, static_cast<long>(der.size()));
  return out ? kOk : kBadEncode;
}

// The OID is set first, then the parameters. On any failure the partly filled alg is freed with
// whatever it holds, and `out` is left untouched.
Status BuildAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& in, VenkAlgorithm*& out) {
  if (!BlobValid(in.Parameters)) return kInvalidArg;
  auto alg = NewItem<VenkAlgorithm>(ASN1_ITEM_rptr(VenkAlgorithm));
  if (!alg) return kNoMemory;
  if (Status s = ObjectFromText(in.pszObjId, alg->algorithm)) return s;
  Status s = in.Parameters.cbData == 0 ? NullElement(alg->parameters)
                                       : ElementFromBlob(in.Parameters, alg->parameters);
  if (s) return s;
  out = alg.release();
  return kOk;
}

Status BuildAttribute(const CRYPT_ATTRIBUTE& in, VenkAttribute*& out) {
  // A zero count still builds an empty values stack, so the required SET OF is written as an empty
  // set.
  if (in.cValue > 0 && in.rgValue == nullptr) return kInvalidArg;
  auto attr = NewItem<VenkAttribute>(ASN1_ITEM_rptr(VenkAttribute));
  if (!attr) return kNoMemory;
  if (Status s = ObjectFromText(in.pszObjId, attr->type)) return s;
  attr->values = sk_ASN1_TYPE_new_null();
  if (!attr->values) return kNoMemory;
  for (DWORD i = 0; i < in.cValue; ++i) {
    ASN1_TYPE* value = nullptr;
    if (Status s = ElementFromBlob(in.rgValue[i], value)) return s;
    // A value that fails to push is not yet owned by the stack and must be freed here. Values
    // already pushed are freed along with attr.
    if (!sk_ASN1_TYPE_push(attr->values, value)) {
      ASN1_TYPE_free(value);
      return kNoMemory;
    }
  }
  out = attr.release();
  return kOk;
}

// No attributes leaves the optional element out.
Status BuildAttributes(const CRYPT_ATTRIBUTES& in, STACK_OF(VenkAttribute) * &out) {
  // No attributes leaves `out` null. When `out` is a signer-info field, a stack built part way
  // before a failure stays in that structure and is freed with it.
  if (in.cAttr == 0) return kOk;
  if (in.rgAttr == nullptr) return kInvalidArg;
  out = sk_VenkAttribute_new_null();
  if (!out) return kNoMemory;
  for (DWORD i = 0; i < in.cAttr; ++i) {
    VenkAttribute* attr = nullptr;
    if (Status s = BuildAttribute(in.rgAttr[i], attr)) return s;
    if (!sk_VenkAttribute_push(out, attr)) {
      // The push failed, so the stack does not own attr. It is freed through its template so its
      // OID and values go too.
      ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(attr), ASN1_ITEM_rptr(VenkAttribute));
      return kNoMemory;
    }
  }
  return kOk;
}

Status EncodeAttribute(const CRYPT_ATTRIBUTE& in, Bytes& out) {
  VenkAttribute* attr = nullptr;
  if (Status s = BuildAttribute(in, attr)) return s;
  // BuildAttribute hands ownership to the caller. This wrapper frees the attribute after encoding,
  // whether or not encoding succeeds.
  ItemPtr<VenkAttribute> owned(attr, ItemFree<VenkAttribute>{ASN1_ITEM_rptr(VenkAttribute)});
  return ItemToBytes(attr, ASN1_ITEM_rptr(VenkAttribute), out);
}

Status EncodeAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& in, Bytes& out) {
  VenkAlgorithm* alg = nullptr;
  if (Status s = BuildAlgorithm(in, alg)) return s;
  ItemPtr<VenkAlgorithm> owned(alg, ItemFree<VenkAlgorithm>{ASN1_ITEM_rptr(VenkAlgorithm)});
  return ItemToBytes(alg, ASN1_ITEM_rptr(VenkAlgorithm), out);
}

Status EncodeContentInfo(const CRYPT_CONTENT_INFO& in, Bytes& out) {
  // An empty Content is allowed and drops the [0] element. A non-empty one must be exactly one DER
  // element.
  if (!BlobValid(in.Content)) return kInvalidArg;
  auto info = NewItem<VenkContentInfo>(ASN1_ITEM_rptr(VenkContentInfo));
  if (!info) return kNoMemory;
  if (Status s = ObjectFromText(in.pszObjId, info->contentType)) return s;
  if (in.Content.cbData > 0) {
    if (Status s = ElementFromBlob(in.Content, info->content)) return s;
  }
  return ItemToBytes(info.get(), ASN1_ITEM_rptr(VenkContentInfo), out);
}

// Each child is stored straight into info as soon as it is built. An early return therefore frees
// everything attached so far through the one ItemPtr.
Status EncodeSignerInfo(const CMSG_SIGNER_INFO& in, Bytes& out) {
  if (!BlobValid(in.SerialNumber) || !BlobValid(in.EncryptedHash)) return kInvalidArg;
  // Checked before building anything, because the length is later narrowed to int for
  // ASN1_OCTET_STRING_set.
  if (in.EncryptedHash.cbData > INT32_MAX) return kBadEncode;
  auto info = NewItem<VenkSignerInfo>(ASN1_ITEM_rptr(VenkSignerInfo));
  if (!info) return kNoMemory;
  info->version = ASN1_INTEGER_new();
  // A failure of the 64-bit setter is reported as out of memory, like the allocation before it.
  if (!info->version || !ASN1_INTEGER_set_uint64(info->version, in.dwVersion)) return kNoMemory;
  info->issuerAndSerial = NewItem<VenkIssuerSerial>(ASN1_ITEM_rptr(VenkIssuerSerial)).release();
  if (!info->issuerAndSerial) return kNoMemory;
  // The issuer must be a non-empty single DER element. An empty Issuer fails with
  // CRYPT_E_BAD_ENCODE.
  if (Status s = ElementFromBlob(in.Issuer, info->issuerAndSerial->issuer)) return s;
  if (Status s = IntegerFromBlob(in.SerialNumber, info->issuerAndSerial->serial)) return s;
  if (Status s = BuildAlgorithm(in.HashAlgorithm, info->digestAlgorithm)) return s;
  if (Status s = BuildAttributes(in.AuthAttrs, info->authAttrs)) return s;
  if (Status s = BuildAlgorithm(in.HashEncryptionAlgorithm, info->digestEncryptionAlgorithm)) {
    return s;
  }
  info->encryptedDigest = ASN1_OCTET_STRING_new();
  if (!info->encryptedDigest ||
      !ASN1_OCTET_STRING_set(info->encryptedDigest, in.EncryptedHash.pbData,
                             static_cast<int>(in.EncryptedHash.cbData))) {
    return kNoMemory;
  }
  if (Status s = BuildAttributes(in.UnauthAttrs, info->unauthAttrs)) return s;
  return ItemToBytes(info.get(), ASN1_ITEM_rptr(VenkSignerInfo), out);
}

// Takes ownership of element and frees it after encoding, on success or failure.
Status EncodeElement(ASN1_TYPE* element, Bytes& out) {
  UniqueAsn1Type owned(element);
  return ItemToBytes(element, ASN1_ITEM_rptr(ASN1_ANY), out);
}

// An empty blob encodes as the two bytes 04 00.
Status EncodeOctetString(const CRYPT_DATA_BLOB& in, Bytes& out) {
  if (!BlobValid(in)) return kInvalidArg;
  ASN1_TYPE* element = nullptr;
  if (Status s = StringElement(V_ASN1_OCTET_STRING, in.pbData, in.cbData, element)) return s;
  return EncodeElement(element, out);
}

// The unused-bit count must be 0 to 7, and must be 0 when there are no data bytes.
Status EncodeBits(const CRYPT_BIT_BLOB& in, Bytes& out) {
  if ((in.cbData > 0 && in.pbData == nullptr) || in.cUnusedBits > 7 ||
      (in.cbData == 0 && in.cUnusedBits != 0)) {
    return kInvalidArg;
  }
  if (in.cbData > INT32_MAX) return kBadEncode;
  UniqueAsn1String bits(ASN1_BIT_STRING_new());
  if (!bits || !ASN1_STRING_set(bits.get(), in.pbData, static_cast<int>(in.cbData))) {
    return kNoMemory;
  }
  // DER wants the unused bits zero; the count is kept as given, not derived.
  if (in.cbData > 0) bits->data[in.cbData - 1] &= static_cast<uint8_t>(0xFF << in.cUnusedBits);
  // With ASN1_STRING_FLAG_BITS_LEFT set, the low three flag bits carry the unused-bit count. They
  // are cleared first so only the caller's count ends up there.
  bits->flags &= ~0x07L;
  bits->flags |= ASN1_STRING_FLAG_BITS_LEFT | static_cast<long>(in.cUnusedBits);
  ASN1_TYPE* element = ASN1_TYPE_new();
  if (!element) return kNoMemory;
  ASN1_TYPE_set(element, V_ASN1_BIT_STRING, bits.release());
  return EncodeElement(element, out);
}

// `in` is the address of the OID text. That text is dereferenced here, and null text fails in
// ObjectFromText.
Status EncodeObjectIdentifier(const LPCSTR* in, Bytes& out) {
  ASN1_OBJECT* object = nullptr;
  if (Status s = ObjectFromText(*in, object)) return s;
  ASN1_TYPE* element = ASN1_TYPE_new();
  if (!element) {
    // The object is not yet owned by any ASN1_TYPE, so it must be freed here.
    ASN1_OBJECT_free(object);
    return kNoMemory;
  }
  ASN1_TYPE_set(element, V_ASN1_OBJECT, object);
  return EncodeElement(element, out);
}

// Accepts letters, digits, and the punctuation listed in the string literal.
bool IsPrintable(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr(" '()+,-./:=?", c) != nullptr;
}

// Wide values: UTF-16 units in host order, cbData counting bytes.
Status WideUnits(const CERT_RDN_VALUE_BLOB& value, std::u16string& units) {
  if (value.cbData % 2 != 0) return kInvalidArg;
  units.resize(value.cbData / 2);
  if (value.cbData > 0) std::memcpy(units.data(), value.pbData, value.cbData);
  return kOk;
}

// 8-bit types are checked against their character set and then written as given. Wide types are
// converted first. CERT_RDN_ANY_TYPE and unlisted types fail with CRYPT_E_NOT_CHAR_STRING.
Status EncodeNameValue(const CERT_NAME_VALUE& in, Bytes& out) {
  const CERT_RDN_VALUE_BLOB& v = in.Value;
  if (!BlobValid(v)) return kInvalidArg;
  const uint8_t* begin = v.pbData;
  const uint8_t* end = v.pbData + v.cbData;
  // all_of over an empty range is true, so an empty value passes every character check.
  auto all = [&](auto pred) { return std::all_of(begin, end, pred); };
  int type;
  switch (in.dwValueType) {
    case CERT_RDN_ENCODED_BLOB: {
      ASN1_TYPE* element = nullptr;
      if (Status s = ElementFromBlob(v, element)) return s;
      return EncodeElement(element, out);
    }
    case CERT_RDN_OCTET_STRING:
      type = V_ASN1_OCTET_STRING;
      break;
    case CERT_RDN_NUMERIC_STRING:
      // Only digits and spaces are allowed.
      if (!all([](uint8_t c) { return (c >= '0' && c <= '9') || c == ' '; })) {
        return static_cast<Status>(CRYPT_E_INVALID_NUMERIC_STRING);
      }
      type = V_ASN1_NUMERICSTRING;
      break;
    case CERT_RDN_PRINTABLE_STRING:
      if (!all(IsPrintable)) return static_cast<Status>(CRYPT_E_INVALID_PRINTABLE_STRING);
      type = V_ASN1_PRINTABLESTRING;
      break;
    case CERT_RDN_IA5_STRING:
      // Only bytes below 0x80 are allowed.
      if (!all([](uint8_t c) { return c < 0x80; })) {
        return static_cast<Status>(CRYPT_E_INVALID_IA5_STRING);
      }
      type = V_ASN1_IA5STRING;
      break;
    case CERT_RDN_TELETEX_STRING:
      type = V_ASN1_T61STRING;
      break;
    case CERT_RDN_VIDEOTEX_STRING:
      type = V_ASN1_VIDEOTEXSTRING;
      break;
    case CERT_RDN_GRAPHIC_STRING:
      type = V_ASN1_GRAPHICSTRING;
      break;
    case CERT_RDN_VISIBLE_STRING:
      type = V_ASN1_VISIBLESTRING;
      break;
    case CERT_RDN_GENERAL_STRING:
      type = V_ASN1_GENERALSTRING;
      break;
    case CERT_RDN_UTF8_STRING:
    case CERT_RDN_BMP_STRING:
    case CERT_RDN_UNIVERSAL_STRING: {
      std::u16string units;
      if (Status s = WideUnits(v, units)) return s;
      Bytes content;
      if (in.dwValueType == CERT_RDN_UTF8_STRING) {
        type = V_ASN1_UTF8STRING;
        if (!units.empty()) {
          // The first call only measures the output. A non-positive size returns whatever last
          // error the conversion left.
          int size = WideCharToMultiByte(CP_UTF8, 0, units.data(), static_cast<int>(units.size()),
                                         nullptr, 0, nullptr, nullptr);
          if (size <= 0) return GetLastError();
          content.resize(static_cast<size_t>(size));
          WideCharToMultiByte(CP_UTF8, 0, units.data(), static_cast<int>(units.size()),
                              reinterpret_cast<char*>(content.data()), size, nullptr, nullptr);
        }
      } else if (in.dwValueType == CERT_RDN_BMP_STRING) {
        type = V_ASN1_BMPSTRING;
        // Each unit becomes two big-endian bytes, with no surrogate handling. For example, U+00E9
        // becomes 00 E9.
        for (char16_t u : units) {
          content.push_back(static_cast<uint8_t>(u >> 8));
          content.push_back(static_cast<uint8_t>(u));
        }
      } else {
        type = V_ASN1_UNIVERSALSTRING;
        for (size_t i = 0; i < units.size(); ++i) {
          char32_t cp = units[i];
          // A high surrogate followed by a low one is combined into one code point. For example,
          // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate becomes
          // U+FFFD, and every code point is written as four big-endian bytes.
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
              units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          for (int shift = 24; shift >= 0; shift -= 8) {
            content.push_back(static_cast<uint8_t>(cp >> shift));
          }
        }
      }
      ASN1_TYPE* element = nullptr;
      if (Status s = StringElement(type, content.data(), content.size(), element)) return s;
      return EncodeElement(element, out);
    }
    default:
      return static_cast<Status>(CRYPT_E_NOT_CHAR_STRING);
  }
  // Only the 8-bit string types reach this point, and their bytes are wrapped unchanged.
  ASN1_TYPE* element = nullptr;
  if (Status s = StringElement(type, v.pbData, v.cbData, element)) return s;
  return EncodeElement(element, out);
}

// These case values are the numbers that StructTypeId carries in the header's structure-type
// pointers.
Status EncodeStructure(uintptr_t structType, const void* info, Bytes& out) {
  switch (structType) {
    case 6:
      return EncodeNameValue(*static_cast<const CERT_NAME_VALUE*>(info), out);
    case 22:
      return EncodeAttribute(*static_cast<const CRYPT_ATTRIBUTE*>(info), out);
    case 25:
      return EncodeOctetString(*static_cast<const CRYPT_DATA_BLOB*>(info), out);
    case 26:
      return EncodeBits(*static_cast<const CRYPT_BIT_BLOB*>(info), out);
    case 33:
      return EncodeContentInfo(*static_cast<const CRYPT_CONTENT_INFO*>(info), out);
    case 73:
      return EncodeObjectIdentifier(static_cast<const LPCSTR*>(info), out);
    case 74:
      return EncodeAlgorithm(*static_cast<const CRYPT_ALGORITHM_IDENTIFIER*>(info), out);
    case 500:
      return EncodeSignerInfo(*static_cast<const CMSG_SIGNER_INFO*>(info), out);
    default:
      return ERROR_FILE_NOT_FOUND;
  }
}

// Clears the OpenSSL error queue so errors from a failed step do not linger, then records the
// status as the thread's last error.
BOOL Fail(Status error) {
  ERR_clear_error();
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                       BYTE* pbEncoded, DWORD* pcbEncoded) {
  // Null input or a null size pointer fails before anything else is checked.
  if (pcbEncoded == nullptr || pvStructInfo == nullptr) return Fail(kInvalidArg);
  // Either encoding bit is enough; other bits are not examined.
  if ((dwCertEncodingType & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) == 0) {
    return Fail(ERROR_FILE_NOT_FOUND);
  }
  // Only the predefined integer types are known; an OID-text type has no encoder.
  auto structType = reinterpret_cast<uintptr_t>(lpszStructType);
  // Pointer values above 0xFFFF are taken to be OID text, which has no encoder here.
  if (structType > 0xFFFF) return Fail(ERROR_FILE_NOT_FOUND);
  Bytes encoded;
  Status status;
  // Vector growth can throw bad_alloc, which is reported as E_OUTOFMEMORY rather than escaping to
  // the caller.
  try {
    status = EncodeStructure(structType, pvStructInfo, encoded);
  } catch (const std::bad_alloc&) {
    status = kNoMemory;
  }
  if (status != kOk) return Fail(status);
  if (encoded.size() > UINT32_MAX) return Fail(kBadEncode);
  DWORD size = static_cast<DWORD>(encoded.size());
  if (pbEncoded != nullptr) {
    // When the buffer is too small, nothing is written; the caller gets the needed size and
    // ERROR_MORE_DATA.
    if (*pcbEncoded < size) {
      *pcbEncoded = size;
      return Fail(ERROR_MORE_DATA);
    }
    std::memcpy(pbEncoded, encoded.data(), size);
  }
  *pcbEncoded = size;
  return TRUE;
}
