/*
 * Parses image reference text into a Reference by peeling pieces off the end: the digest after
 * "@", then a tag after the last ":" that follows the last "/", then a leading registry component,
 * and what remains is the repository, each of whose "/"-separated components is checked. The
 * Reference methods derive connection and request strings from the parsed fields. is_loopback_host
 * decides from a host string alone whether it names this machine. Every function works only on its
 * arguments and on constants.
 */
#include "remote/reference.h"

#include <arpa/inet.h>

#include "core/digest.h"

namespace qv::remote {
namespace {

constexpr std::string_view kDockerHub = "docker.io";

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One path component: [a-z0-9]+ separated by ".", "_", "__" or runs of "-".
bool is_valid_component(std::string_view c) {
  // Both ends must be alphanumeric, so a separator can only sit between runs of [a-z0-9]: "a-b"
  // passes, while "-a" and "a." fail.
  if (c.empty() || !is_lower_alnum(c.front()) || !is_lower_alnum(c.back())) return false;
  for (size_t i = 0; i < c.size();) {
    if (is_lower_alnum(c[i])) {
      ++i;
      continue;
    }
    // j takes the whole run of non-alphanumerics so that it is judged as one separator. In "a..b"
    // the run is "..", which is not allowed, while "a---b" passes because a run of dashes may have
    // any length.
    size_t j = i;
    while (j < c.size() && !is_lower_alnum(c[j])) ++j;
    std::string_view sep = c.substr(i, j - i);
    bool dashes = sep.find_first_not_of('-') == std::string_view::npos;
    if (!(sep == "." || sep == "_" || sep == "__" || dashes)) return false;
    i = j;
  }
  return true;
}

bool is_valid_registry(std::string_view r) {
  if (r.empty()) return false;
  for (char c : r) {
    // This is only a character check. Brackets and ":" admit IPv6 literals and ports, uppercase
    // letters pass here, and neither port values nor bracket pairing are checked.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool is_valid_tag(std::string_view tag) {
  // The first character must be a word character, and later ones may also be "." or "-". So
  // "v1.0-rc" passes, while ".v1", "v1+x" and any 129-character tag fail.
  if (tag.empty() || tag.size() > 128) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = tag[i];
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word && (i == 0 || (c != '.' && c != '-'))) return false;
  }
  return true;
}

std::expected<Reference, std::string> parse_reference(std::string_view text) {
  if (text.empty()) return std::unexpected("empty reference");
  Reference ref;
  std::string_view rest = text;
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    std::string_view digest = rest.substr(at + 1);
    // The digest is split off at the first "@" before any ":" is looked at. The extra check
    // rejects uppercase A-F in the hex part, so only lowercase digests pass.
    if (!is_well_formed_digest(digest) || digest.substr(kDigestPrefix.size()).find_first_of("ABCDEF") !=
                                              std::string_view::npos) {
      return std::unexpected("digest must be sha256: followed by 64 lowercase hex digits, got '" +
                             std::string(digest) + "'");
    }
    ref.digest = std::string(digest);
    rest = rest.substr(0, at);
  }
  // The tag follows the last ":" after the last "/" (a ":" before it is a port).
  size_t slash = rest.rfind('/');
  size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    std::string_view tag = rest.substr(colon + 1);
    if (!is_valid_tag(tag)) return std::unexpected("invalid tag '" + std::string(tag) + "'");
    ref.tag = std::string(tag);
    rest = rest.substr(0, colon);
  }
  std::string_view repo = rest;
  if (auto first = rest.find('/'); first != std::string_view::npos) {
    std::string_view head = rest.substr(0, first);
    // The head is taken as a registry only if it holds "." or ":", is "localhost", or is a
    // bracketed literal. In "myorg/app", "myorg" stays part of the repository.
    if (head.find_first_of(".:") != std::string_view::npos || head == "localhost" ||
        (head.starts_with('[') && head.find(']') != std::string_view::npos)) {
      if (!is_valid_registry(head)) return std::unexpected("invalid registry '" + std::string(head) + "'");
      ref.registry = std::string(head);
      repo = rest.substr(first + 1);
    }
  }
  if (ref.registry.empty()) ref.registry = std::string(kDockerHub);
  if (repo.empty()) return std::unexpected("missing repository name");
  if (repo.size() > 255) return std::unexpected("repository name longer than 255 characters");
  // Walks the components between slashes. An empty component, as in "a//b" or after a trailing
  // "/", fails is_valid_component.
  for (size_t start = 0;;) {
    size_t end = repo.find('/', start);
    std::string_view comp = repo.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!is_valid_component(comp)) {
      return std::unexpected("invalid repository name '" + std::string(repo) +
                             "' (lowercase letters, digits and single separators . _ __ - between them)");
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  ref.repository = std::string(repo);
  // Only one-component Docker Hub names get the prefix: "ubuntu" becomes "library/ubuntu", while
  // "myorg/app" and names on other registries stay as they are.
  if (ref.registry == kDockerHub && ref.repository.find('/') == std::string::npos) {
    ref.repository = "library/" + ref.repository;
  }
  return ref;
}

std::string Reference::endpoint() const {
  return registry == kDockerHub ? std::string("registry-1.docker.io") : registry;
}

std::string Reference::host() const {
  std::string_view e = registry;
  // For "[::1]:5000" this returns "::1", and an unclosed "[" keeps everything after it. Without
  // brackets the host is the text before the first ":", or the whole string when there is none.
  if (e.starts_with('[')) {
    size_t close = e.find(']');
    return std::string(e.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = e.find(':');
  return std::string(e.substr(0, colon));
}

std::string Reference::manifest_reference() const {
  if (!digest.empty()) return digest;
  return tag.empty() ? std::string("latest") : tag;
}

std::string Reference::text() const {
  std::string t = registry + "/" + repository;
  if (!tag.empty()) t += ":" + tag;
  if (!digest.empty()) t += "@" + digest;
  return t;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr a4;
  // inet_pton stores the address in network byte order. ntohl moves the first octet into the top 8
  // bits, so any 127.x.y.z shifted right by 24 gives 127.
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

}  // namespace qv::remote
