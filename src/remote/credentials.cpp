/*
 * Parses authentication challenges, Base64 text and the Docker client's config to obtain registry
 * credentials. parse_challenge walks a header value with one cursor, reading a scheme and then
 * key=value parameters until the text ends or a second scheme begins. docker_credentials picks the
 * config path from the environment and reads it. It passes the text to
 * credentials_from_docker_config, which matches auths keys through key_names_registry and splits a
 * decoded auth value from base64_decode.
 */
#include "remote/credentials.h"

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/file_util.h"
#include "core/json.h"

namespace qv::remote {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// HTTP token characters are letters, digits and the listed symbols; any other character ends a
// scheme or key.
bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The auths key names the registry: exactly, or as a URL of it.
bool key_names_registry(std::string_view key, std::string_view registry) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (key.starts_with(scheme)) {
      key.remove_prefix(scheme.size());
      break;
    }
  }
  if (auto slash = key.find('/'); slash != std::string_view::npos) key = key.substr(0, slash);
  if (key == registry) return true;
  // Docker Hub is keyed by its index URL.
  return registry == "docker.io" && (key == "index.docker.io" || key == "registry-1.docker.io");
}

}  // namespace

std::optional<Challenge> parse_challenge(std::string_view h) {
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t')) ++i;
  };
  skip_ws();
  size_t start = i;
  while (i < h.size() && is_token_char(h[i])) ++i;
  // An empty or blank value, or one starting with a non-token character, has no scheme and fails.
  if (i == start) return std::nullopt;
  Challenge c;
  c.scheme = lower(h.substr(start, i - start));
  for (;;) {
    skip_ws();
    if (i < h.size() && h[i] == ',') {
      ++i;
      continue;
    }
    if (i >= h.size()) break;
    size_t ks = i;
    while (i < h.size() && is_token_char(h[i])) ++i;
    if (i == ks) return std::nullopt;
    std::string key = lower(h.substr(ks, i - ks));
    skip_ws();
    if (i >= h.size() || h[i] != '=') {
      // A new challenge begins ("Basic realm=..., Bearer ..."): only the first is used.
      break;
    }
    ++i;
    skip_ws();
    std::string value;
    // Inside quotes a backslash makes the next character literal, so an escaped quote stays in the
    // value; a header ending before the closing quote fails.
    if (i < h.size() && h[i] == '"') {
      ++i;
      bool closed = false;
      while (i < h.size()) {
        char ch = h[i++];
        if (ch == '\\' && i < h.size()) {
          value += h[i++];
        } else if (ch == '"') {
          closed = true;
          break;
        } else {
          value += ch;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      // An unquoted value runs to the next comma, space or tab and may be empty, as in "realm=,";
      // a repeated key keeps its last value.
      size_t vs = i;
      while (i < h.size() && h[i] != ',' && h[i] != ' ' && h[i] != '\t') ++i;
      value = std::string(h.substr(vs, i - vs));
    }
    c.params[key] = std::move(value);
  }
  return c;
}

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte: 5 input bytes
  // get 4*((5+2)/3) = 8 characters plus 1, and the returned 8 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    // Only line feeds, carriage returns and spaces are dropped; any other character goes to
    // EVP_DecodeBlock as is.
    if (c != '\n' && c != '\r' && c != ' ') clean += c;
  }
  // Some writers leave the padding off.
  while (clean.size() % 4 != 0) clean += '=';
  // Six characters are padded to eight, the buffer holds 3*2+1 = 7 bytes, EVP_DecodeBlock returns
  // 6, and the two pad characters leave 4 bytes.
  std::string out(3 * (clean.size() / 4) + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  for (size_t k = clean.size(); k > 0 && clean[k - 1] == '=' && pad < 2; --k) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

Result<std::optional<Credentials>> credentials_from_docker_config(std::string_view config_json,
                                                                  std::string_view registry) {
  JsonReader reader(config_json);
  auto doc = reader.read_value();
  if (!doc) return std::unexpected(doc.error());
  const auto* root = std::get_if<JsonValue::Object>(&doc->v);
  if (root == nullptr) return json_error("docker config: the document is not an object");
  auto auths_it = root->find("auths");
  // A config without auths is not an error; it just holds no credentials.
  if (auths_it == root->end()) return std::optional<Credentials>();
  const auto* auths = std::get_if<JsonValue::Object>(&auths_it->second.v);
  if (auths == nullptr) return json_error("docker config: \"auths\" is not an object");
  // The first matching key, in the object's iteration order, that yields credentials wins; a
  // matching entry with neither auth nor username is passed over, but one that is not an object
  // fails.
  for (const auto& [key, entry] : *auths) {
    if (!key_names_registry(key, registry)) continue;
    const auto* fields = std::get_if<JsonValue::Object>(&entry.v);
    if (fields == nullptr) return json_error("docker config: entry \"" + key + "\" is not an object");
    auto text_field = [&](const char* name) -> std::string {
      auto it = fields->find(name);
      if (it == fields->end()) return {};
      const auto* s = std::get_if<std::string>(&it->second.v);
      return s ? *s : std::string();
    };
    std::string auth = text_field("auth");
    if (!auth.empty()) {
      auto decoded = base64_decode(auth);
      // The split is at the first colon, so a password may itself contain colons; undecodable
      // Base64 and a value without a colon give the same error.
      size_t colon = decoded ? decoded->find(':') : std::string::npos;
      if (colon == std::string::npos) {
        return json_error("docker config: \"auth\" of \"" + key + "\" is not base64 of user:password");
      }
      return std::optional<Credentials>(Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)});
    }
    std::string user = text_field("username");
    if (!user.empty()) return std::optional<Credentials>(Credentials{user, text_field("password")});
  }
  return std::optional<Credentials>();
}

Result<std::optional<Credentials>> docker_credentials(std::string_view registry) {
  std::filesystem::path path;
  // An empty DOCKER_CONFIG or HOME counts as unset; with neither set there are no credentials
  // rather than an error.
  if (const char* dir = std::getenv("DOCKER_CONFIG"); dir != nullptr && *dir != '\0') {
    path = std::filesystem::path(dir) / "config.json";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    path = std::filesystem::path(home) / ".docker" / "config.json";
  } else {
    return std::optional<Credentials>();
  }
  auto text = read_file(path);
  if (!text) {
    // A missing file is recognised by the "(os error N)" text read_file puts in its message, with
    // N the value of ENOENT; any other read failure is an Io error naming the path.
    if (text.error().message.find("(os error " + std::to_string(ENOENT) + ")") != std::string::npos) {
      return std::optional<Credentials>();
    }
    return io_error("docker config " + path_text(path) + ": " + text.error().message);
  }
  auto creds = credentials_from_docker_config(*text, registry);
  if (!creds) {
    return make_error(creds.error().kind, path_text(path) + ": " + creds.error().message);
  }
  return creds;
}

}  // namespace qv::remote
