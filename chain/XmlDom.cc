/*
 * Parses UTF-8 text with libxml2 into a document and offers read-only navigation over it: the last
 * top-level node, an element's children without whitespace-only text, names shaped like DOM node
 * names, and an element's trimmed text in UTF-16. ParseXmlDocument has to come first, because the
 * other functions only walk the tree it returns. A document that carries any DOCTYPE is dropped
 * and returned as null.
 */
#include "chain/XmlDom.h"

#include <libxml/parser.h>

#include "foundation/Misc.h"

namespace venk::chain {
namespace {

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool OnlySpace(const xmlChar* text) {
  if (text == nullptr) return true;
  for (const xmlChar* p = text; *p; ++p)
    if (!IsXmlSpace(static_cast<char>(*p))) return false;
  return true;
}

std::u16string Wide(const std::string& utf8) {
  std::u16string out;
  int32_t len = 0;
  UTF8ToUTF16(utf8.c_str(), out, len);
  return out;
}

std::string Trimmed(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && IsXmlSpace(text[first])) ++first;
  while (last > first && IsXmlSpace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

void AppendText(const xmlNode* node, std::string& out) {
  if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content)
    out += reinterpret_cast<const char*>(node->content);
}

}  // namespace

UniqueXmlDoc ParseXmlDocument(const std::string& utf8) {
  // xmlInitParser runs once, on the first call; C++ makes initialising a function-local static
  // thread-safe.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  // xmlReadMemory takes an int length, so longer text is refused rather than cut short.
  if (utf8.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  // No entity substitution, no DTD loading or validation, no network; the text
  // is UTF-8 whatever its declaration says.
  const int options =
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;
  UniqueXmlDoc doc(
      xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", options));
  // Any internal or external DOCTYPE subset drops the whole document, even when it declares only a
  // harmless entity.
  if (doc && (doc->intSubset != nullptr || doc->extSubset != nullptr)) doc.reset();
  return doc;
}

// The last top-level node can be a comment, so a caller that expects the root element here gets
// something else.
xmlNode* LastChildNode(xmlDoc* doc) { return doc ? doc->last : nullptr; }

std::vector<xmlNode*> ChildNodes(const xmlNode* node) {
  std::vector<xmlNode*> out;
  if (node == nullptr) return out;
  for (xmlNode* child = node->children; child != nullptr; child = child->next) {
    // Only whitespace-only text is skipped, so positions count elements; comments, CDATA and
    // non-blank text still take a place.
    if (child->type == XML_TEXT_NODE && OnlySpace(child->content)) continue;
    out.push_back(child);
  }
  return out;
}

std::u16string NodeName(const xmlNode* node) {
  switch (node->type) {
    case XML_TEXT_NODE:
      return u"#text";
    case XML_CDATA_SECTION_NODE:
      return u"#cdata-section";
    case XML_COMMENT_NODE:
      return u"#comment";
    case XML_ELEMENT_NODE: {
      std::string name = reinterpret_cast<const char*>(node->name);
      // A prefixed element is named "prefix:local", like a DOM nodeName.
      if (node->ns && node->ns->prefix)
        name = reinterpret_cast<const char*>(node->ns->prefix) + (":" + name);
      return Wide(name);
    }
    default:
      return node->name ? Wide(reinterpret_cast<const char*>(node->name)) : u"";
  }
}

std::u16string NodeText(const xmlNode* node) {
  std::string text;
  AppendText(node, text);
  // Depth first over the descendants, without recursion.
  const xmlNode* current = node->type == XML_ELEMENT_NODE ? node->children : nullptr;
  while (current != nullptr) {
    AppendText(current, text);
    if (current->type == XML_ELEMENT_NODE && current->children) {
      current = current->children;
      continue;
    }
    // Climbs back up until it reaches an ancestor that has a next sibling, and stops once it gets
    // back to `node`.
    while (current != nullptr && current != node && current->next == nullptr)
      current = current->parent;
    current = (current == nullptr || current == node) ? nullptr : current->next;
  }
  // Only the ends are trimmed. For example, <a> x <b>y</b> </a> collects " x y " and returns "x
  // y".
  return Wide(Trimmed(text));
}

}  // namespace venk::chain
