// A small element tree of a request body, read with expat under limits: bounded size,
// depth and node count, no document type declarations (so no entity expansion). Names are
// namespace-resolved.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pub/err.h"
#include "pub/webtext.h"

namespace tavmira::platform::webdav {

struct XmlLimits {
  size_t MaxDepth = 64;
  size_t MaxNodes = 10000;
};

struct XmlNode {
  bool IsText = false;
  std::string Text;   // text nodes only
  std::string Space;  // namespace URI of an element ("" for none)
  std::string Local;
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> Attrs;
  std::vector<XmlNode> Children;

  bool Is(std::string_view space, std::string_view local) const {
    return !IsText && Space == space && Local == local;
  }
  // The first child element with this name, or null.
  const XmlNode* Child(std::string_view space, std::string_view local) const;
  // Child elements only.
  std::vector<const XmlNode*> Elements() const;
  // All text below, concatenated.
  std::string AllText() const;
};

pub::Result<XmlNode> ParseXml(std::string_view doc, const XmlLimits& limits = {});

// The node as XML text, each element declaring its own namespace.
std::string SerializeXml(const XmlNode& n);

// Escapes &, <, >, " (and a carriage return) for text and attribute values; AppendXmlEscaped
// appends to out.
using pub::AppendXmlEscaped;
using pub::XmlEscape;

}  // namespace tavmira::platform::webdav
