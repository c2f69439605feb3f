// The DER decoder over arbitrary bytes: a decoded tree lies inside the buffer,
// every child inside its parent's value, at most 255 nodes; a tree written with
// minimal definite lengths encodes back to the same bytes.
#include <cstdlib>
#include <vector>

#include "foundation/ASN1Engine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks one node and its children; returns the number of nodes.
size_t Check(const ASN1Node& node, const Bytes& data) {
  if (node.data != data.data() || node.dataSize != data.size() || node.indefinite) abort();
  uint64_t end = node.valueOffset + node.valueLength;
  if (end > data.size()) abort();
  if (uint64_t{node.totalLength} != 1 + uint64_t{node.lengthOctets} + node.valueLength) abort();
  if (node.valueOffset < 1 + uint64_t{node.lengthOctets}) abort();
  size_t nodes = 1;
  uint64_t at = node.valueOffset;
  for (const auto& child : node.children) {
    if (child->parent != &node) abort();
    uint64_t start = child->valueOffset - 1 - child->lengthOctets;
    if (start != at) abort();  // children follow each other from the value's start
    at = start + child->totalLength;
    if (at > end) abort();
    nodes += Check(*child, data);
  }
  return nodes;
}

// The encoding of the tree from its own fields, or false where the input
// used a form the encoder never writes (long lengths, indefinite lengths).
bool Rebuild(const ASN1Node& node, const Bytes& data, Bytes& out) {
  Bytes field = {0x00};
  DWORD count = 0;
  if (node.valueLength > 0 && CalculateASNValueLength(node.valueLength, field, count) != S_OK)
    abort();
  if (field.size() != node.lengthOctets) return false;
  if (data[node.valueOffset - node.lengthOctets] != field[0]) return false;  // was indefinite
  out.push_back(node.tag);
  out.insert(out.end(), field.begin(), field.end());
  if (node.children.empty()) {
    out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(node.valueOffset),
               data.begin() + static_cast<ptrdiff_t>(node.valueOffset + node.valueLength));
    return true;
  }
  for (const auto& child : node.children)
    if (!Rebuild(*child, data, out)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size > (1u << 20)) return 0;
  const Bytes data(input, input + size);
  std::unique_ptr<ASN1Node> root;
  HRESULT hr = DecodeASN1Memory(root, data.data(), static_cast<DWORD>(data.size()));
  if (hr == ASN1_DECODE_FAILED) {
    if (root) abort();
    return 0;
  }
  if (!root) abort();
  if (hr != S_OK) {
    if (hr != ASN1_TREE_FAILED) abort();
    return 0;
  }
  if (Check(*root, data) > ASN1_MAX_NODES) abort();
  Bytes rebuilt;
  if (Rebuild(*root, data, rebuilt) &&
      rebuilt != Bytes(data.begin(), data.begin() + root->totalLength))
    abort();
  return 0;
}
