// Registry credentials and authentication challenges.
//
// Credentials come from the caller or from the Docker client's config.json
// ("auths" entries: "auth" = base64 of "user:password", or "username" and
// "password"), found in $DOCKER_CONFIG/config.json or ~/.docker/config.json.
// Credential helpers ("credsStore", "credHelpers") are not run.
//
// Pure functions; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::remote {

struct Credentials {
  std::string username;
  std::string password;
};

// One parsed WWW-Authenticate challenge, e.g.
//   Bearer realm="https://auth.example/token",service="registry",scope="repository:a/b:pull"
struct Challenge {
  std::string scheme;  // lower-cased: "basic", "bearer", ...
  std::map<std::string, std::string> params;  // keys lower-cased
};

// The first challenge of a header value; nullopt when it cannot be parsed.
std::optional<Challenge> parse_challenge(std::string_view header);

// The credentials config.json (text) holds for a registry ("host[:port]"):
// an "auths" key equal to it, or to it behind "https://" / "http://" with an
// optional path. Io/Json errors describe a malformed file or entry.
Result<std::optional<Credentials>> credentials_from_docker_config(std::string_view config_json,
                                                                  std::string_view registry);

// Reads the Docker config file ($DOCKER_CONFIG/config.json, else
// $HOME/.docker/config.json); a missing file means no credentials.
Result<std::optional<Credentials>> docker_credentials(std::string_view registry);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qv::remote
