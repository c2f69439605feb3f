// The few DOM calls the chain installer makes, on libxml2: a document, its last
// top-level node, a node's children, name and text. Parsing never loads a DTD,
// expands an entity or touches the network, and a document with a DTD is
// refused.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <vector>

namespace venk::chain {

struct XmlDocFreer {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using UniqueXmlDoc = std::unique_ptr<xmlDoc, XmlDocFreer>;

// Null when the text is not a well-formed document without a DTD.
UniqueXmlDoc ParseXmlDocument(const std::string& utf8);

// The document's last top-level node (a comment or processing instruction
// counts), or null.
xmlNode* LastChildNode(xmlDoc* doc);
// A node's children in order; text made only of white space is no node, as in
// a DOM that does not preserve white space.
std::vector<xmlNode*> ChildNodes(const xmlNode* node);
// The DOM node name: the element's qualified name, "#text", "#comment", ...
std::u16string NodeName(const xmlNode* node);
// The text and CDATA below the node (or its own), white space trimmed.
std::u16string NodeText(const xmlNode* node);

}  // namespace venk::chain
