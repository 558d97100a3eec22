// Image references as container tools write them:
//   [registry/]repository[:tag][@sha256:<64 hex>]
// The first path component names the registry when it holds a "." or a ":"
// or is "localhost"; otherwise the registry is Docker Hub and a one-component
// repository gets the "library/" prefix, as docker does.
//
// Pure functions on values; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qv::remote {

struct Reference {
  std::string registry;    // "host" or "host:port" as written (Docker Hub: "docker.io")
  std::string repository;  // "agents/coder"
  std::string tag;         // empty when not given
  std::string digest;      // "sha256:..." or empty

  // host:port to connect to ("registry-1.docker.io" for Docker Hub).
  std::string endpoint() const;
  // The host without the port, brackets removed from an IPv6 literal.
  std::string host() const;
  // What a manifest request names: the digest when given, else the tag ("latest" if neither).
  std::string manifest_reference() const;
  // "registry/repository[:tag][@digest]".
  std::string text() const;
};

// Fails with a message saying what is wrong with the text.
std::expected<Reference, std::string> parse_reference(std::string_view text);

// True for "localhost", 127.0.0.0/8 and ::1: registries that may be reached
// over plain HTTP without being asked.
bool is_loopback_host(std::string_view host);

// Tags may hold [A-Za-z0-9_.-], start with [A-Za-z0-9_] and be at most 128 long.
bool is_valid_tag(std::string_view tag);

}  // namespace qv::remote
