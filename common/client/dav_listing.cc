/*
 * Turns a WebDAV multistatus document into a list of files and directories, and encodes paths for
 * use in URLs. A body within the size limit is parsed by libxml2 into a tree, with a hook that
 * stops at a DOCTYPE, and the tree is then walked from element to element. A response of an
 * unexpected shape is skipped, while malformed XML, a foreign element or a bad size throws
 * ValueError and gives up the whole listing. The libxml2 objects are owned by unique_ptr, so a
 * throw releases them.
 */
#include "common/client/dav_listing.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "common/base/percent_encoding.h"
#include "common/exceptions/value_error.h"

namespace mirt::client {
namespace {

constexpr const char* kDavNamespace = "DAV:";

// Tells parse_dav_listing() why the parse stopped. The hook reaches it through the context's
// _private pointer, so it must live as long as parsing goes on.
struct ParseState {
  bool saw_dtd = false;
};

// A DOCTYPE is where entities (and with them expansion bombs and external files) come from: the
// parse stops as soon as one starts, before its declarations are read.
void refuse_dtd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  static_cast<ParseState*>(ctxt->_private)->saw_dtd = true;
  xmlStopParser(ctxt);
}

// libxml2 does not free the parsed document along with its context, which is why the document has
// a deleter of its own.
struct CtxtDeleter {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

[[noreturn]] void invalid(const std::string& reason) {
  throw ValueError("Invalid davxml: " + reason);
}

// Compares the namespace URI and not the prefix: "D:href" and "x:href" both match when their
// prefix is bound to "DAV:", and an href without that namespace does not.
bool is_dav(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && node->ns != nullptr && node->ns->href != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->ns->href), kDavNamespace) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Begins with the node itself, so a caller moves on by passing node->next. Null gives null, which
// ends the loops below.
const xmlNode* next_element(const xmlNode* node) {
  while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
  return node;
}

const xmlNode* first_element(const xmlNode* parent) { return next_element(parent->children); }

// The text before the element's first child element.
std::string leading_text(const xmlNode* node) {
  std::string text;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) break;
    // The parser may split text over several nodes, CDATA sections among them, so the pieces are
    // joined.
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
        child->content != nullptr) {
      text += reinterpret_cast<const char*>(child->content);
    }
  }
  return text;
}

uint64_t parse_size(const std::string& text) {
  std::string_view digits = text;
  while (!digits.empty() && std::strchr(" \t\r\n", digits.front())) digits.remove_prefix(1);
  while (!digits.empty() && std::strchr(" \t\r\n", digits.back())) digits.remove_suffix(1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  uint64_t size = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // The number must use up all the digits: " +7\n" gives 7, while "12kB" stops early, "-1" is no
  // unsigned number and a value above 64 bits sets ec. The plus is removed beforehand because
  // from_chars accepts none.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    invalid("getcontentlength '" + text + "' is no size");
  }
  return size;
}

// The entry of one response, or nullopt for a response of another shape.
std::optional<DAVFileInfo> read_response(const xmlNode* response) {
  const xmlNode* href = first_element(response);
  if (href == nullptr || !is_dav(href, "href")) return std::nullopt;
  std::string href_text = leading_text(href);
  if (href_text.empty()) return std::nullopt;
  const xmlNode* propstat = next_element(href->next);
  if (propstat == nullptr || !is_dav(propstat, "propstat")) return std::nullopt;

  DAVFileInfo entry;
  // Decoding comes before the slashes are stripped, so an encoded slash at the end goes too.
  // "/depot/my%20dir//" becomes "/depot/my dir", and "/" becomes empty.
  entry.path = base::percent_decode(href_text);
  while (!entry.path.empty() && entry.path.back() == '/') entry.path.pop_back();
  for (const xmlNode* prop = first_element(propstat); prop; prop = next_element(prop->next)) {
    if (!is_dav(prop, "prop")) continue;
    for (const xmlNode* p = first_element(prop); p; p = next_element(p->next)) {
      if (is_dav(p, "getcontenttype")) {
        // Either this content type or a collection element below marks a directory. Nothing sets
        // the type back, so the order of the properties does not matter.
        if (leading_text(p).find("directory") != std::string::npos) entry.type = "dir";
      } else if (is_dav(p, "resourcetype")) {
        for (const xmlNode* t = first_element(p); t; t = next_element(t->next)) {
          if (is_dav(t, "collection")) entry.type = "dir";
        }
      } else if (is_dav(p, "getcontentlength")) {
        std::string text = leading_text(p);
        // An empty element counts as no size given and leaves the default.
        if (!text.empty()) entry.size = parse_size(text);
      }
    }
  }
  return entry;
}

}  // namespace

std::string percent_encode_path(std::string_view path) {
  // Sub-delimiters, ":" and "@" are allowed in a path as they are.
  static constexpr std::string_view kKept =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/!$&'()*+,;=:@";
  // "%" is not kept, so the path must be in decoded form: encoding "a b" twice would give "a%20b"
  // and then "a%2520b".
  return base::percent_encode(path, kKept);
}

std::vector<DAVFileInfo> parse_dav_listing(std::string_view xml) {
  // Comes before the parse also because the size is cast to int below; the limit is well within
  // int's range.
  if (xml.size() > kMaxDavListingSize) {
    invalid("listing of " + std::to_string(xml.size()) + " bytes exceeds the limit of " +
            std::to_string(kMaxDavListingSize));
  }
  static std::once_flag init;
  // Concurrent first calls wait here until the library is initialised, before a context is
  // created.
  std::call_once(init, [] { xmlInitParser(); });

  std::unique_ptr<xmlParserCtxt, CtxtDeleter> ctxt(xmlNewParserCtxt());
  if (!ctxt) throw std::bad_alloc();
  ParseState state;
  // Must be set before the parse, since the hook dereferences it.
  ctxt->_private = &state;
  ctxt->sax->internalSubset = &refuse_dtd;
  // No entity substitution, no DTD loading or defaults, no network, no XInclude, libxml2's own
  // depth and text limits (no XML_PARSE_HUGE); its messages come back through the context.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, DocDeleter> doc(xmlCtxtReadMemory(
      ctxt.get(), xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, options));
  // Tested before the document, so that a parse ended by the hook is reported as a DTD and not
  // with libxml2's own message.
  if (state.saw_dtd) invalid("a document type declaration is not allowed");
  if (!doc) {
    const xmlError* error = xmlCtxtGetLastError(ctxt.get());
    std::string message = error && error->message ? error->message : "not well-formed";
    // libxml2 ends its messages with a newline, which would break up the exception text.
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
      message.pop_back();
    }
    invalid(message);
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) invalid("no root element");

  std::vector<DAVFileInfo> entries;
  for (const xmlNode* child = first_element(root); child; child = next_element(child->next)) {
    if (!is_dav(child, "response")) throw ValueError("No valid davxml given");
    std::optional<DAVFileInfo> entry = read_response(child);
    if (!entry) continue;
    std::string name = entry->name();
    // The name comes from the decoded path, so "/d/%2e%2e/" is dropped as well.
    if (name == "." || name == "..") continue;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace mirt::client
