/*
 * Tests the registry credential helpers. parse_challenge turns an HTTP authentication challenge
 * into a lowercased scheme and a parameter map, and base64 encoding round-trips. A registry's user
 * and password are looked up in a Docker config, either given as text or read from the file the
 * DOCKER_CONFIG environment variable points at. Lookups return a Result holding an optional, so a
 * missing entry and a malformed config are distinct outcomes.
 */
#include "remote/credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qv::remote {
namespace {

TEST(RemoteCredentials, ParsesChallenges) {
  // The scheme comes back lowercased, and quoted values keep their commas, colons and slashes.
  auto bearer = parse_challenge(
      R"(Bearer realm="https://auth.example/token",service="registry.example",scope="repository:a/b:pull,push")");
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->scheme, "bearer");
  EXPECT_EQ(bearer->params.at("realm"), "https://auth.example/token");
  EXPECT_EQ(bearer->params.at("service"), "registry.example");
  EXPECT_EQ(bearer->params.at("scope"), "repository:a/b:pull,push");

  // Backslash-escaped quotes are unescaped, and an unquoted token value after ", " is accepted.
  auto basic = parse_challenge(R"(Basic realm="qv \"test\"", charset=UTF-8)");
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->scheme, "basic");
  EXPECT_EQ(basic->params.at("realm"), "qv \"test\"");
  EXPECT_EQ(basic->params.at("charset"), "UTF-8");

  // Only the first of several challenges counts.
  auto first = parse_challenge(R"(Basic realm="a", Bearer realm="b")");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->scheme, "basic");
  EXPECT_EQ(first->params.at("realm"), "a");

  // Empty input and an unterminated quoted value both fail.
  EXPECT_FALSE(parse_challenge(""));
  EXPECT_FALSE(parse_challenge(R"(Bearer realm="unterminated)"));
}

TEST(RemoteCredentials, Base64RoundTrips) {
  // Covers empty input, lengths 1 to 3 (each padding remainder), a NUL byte and 0xff.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "alice:wonderland", std::string("\0\xff:x", 4)}) {
    auto back = base64_decode(base64_encode(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base64_decode("YWxpY2U6cHc"), "alice:pw");  // padding left off
  // Characters outside the alphabet are rejected.
  EXPECT_FALSE(base64_decode("@@@@"));
}

TEST(RemoteCredentials, ReadsDockerConfigAuths) {
  const std::string config = R"({
    "auths": {
      "https://index.docker.io/v1/": {"auth": "aHViOnNlY3JldA=="},
      "localhost:5000": {"auth": "YWxpY2U6d29uZGVybGFuZA=="},
      "https://ghcr.io": {"username": "bob", "password": "builder"},
      "other:1": {}
    },
    "credsStore": "desktop"
  })";
  // "docker.io" is found under the index URL key, and a key with an https scheme matches its bare
  // host. username and password fields are used when there is no auth field. An entry with
  // neither, or a different port, yields no credentials rather than an error.
  struct Case {
    std::string registry;
    bool found;
    std::string user, password;
  } cases[] = {
      {"localhost:5000", true, "alice", "wonderland"},
      {"docker.io", true, "hub", "secret"},
      {"ghcr.io", true, "bob", "builder"},
      {"localhost:5001", false, "", ""},
      {"other:1", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry);
    auto creds = credentials_from_docker_config(config, c.registry);
    ASSERT_TRUE(creds) << creds.error().message;
    ASSERT_EQ(creds->has_value(), c.found);
    if (c.found) {
      EXPECT_EQ((*creds)->username, c.user);
      EXPECT_EQ((*creds)->password, c.password);
    }
  }
}

TEST(RemoteCredentials, MalformedDockerConfigIsAnError) {
  struct Case {
    std::string text, message_part;
  } cases[] = {
      {"[1]", "not an object"},
      {R"({"auths": []})", "\"auths\" is not an object"},
      {R"({"auths": {"h:1": 5}})", "entry \"h:1\" is not an object"},
      {R"({"auths": {"h:1": {"auth": "bm9jb2xvbg=="}}})", "not base64 of user:password"},
      {R"({"auths": )", "at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto creds = credentials_from_docker_config(c.text, "h:1");
    ASSERT_FALSE(creds);
    EXPECT_NE(creds.error().message.find(c.message_part), std::string::npos) << creds.error().message;
  }
  // An object with no auths is accepted.
  EXPECT_TRUE(credentials_from_docker_config("{}", "h:1"));
}

TEST(RemoteCredentials, FindsTheConfigThroughDockerConfig) {
  namespace fs = std::filesystem;
  // The process id keeps concurrent runs from sharing a directory.
  fs::path dir = fs::temp_directory_path() / ("qv-docker-config-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << R"({"auths": {"reg:1": {"username": "u", "password": "p"}}})";
  const char* old = std::getenv("DOCKER_CONFIG");
  // Copied because later setenv calls may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("DOCKER_CONFIG", dir.c_str(), 1);
  auto creds = docker_credentials("reg:1");
  ASSERT_TRUE(creds);
  ASSERT_TRUE(creds->has_value());
  EXPECT_EQ((*creds)->username, "u");
  fs::remove(dir / "config.json");
  auto none = docker_credentials("reg:1");  // a missing file: no credentials, no error
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Restores the previous value, or removes the variable if it was unset, so other tests see the
  // original environment.
  if (old) {
    ::setenv("DOCKER_CONFIG", saved.c_str(), 1);
  } else {
    ::unsetenv("DOCKER_CONFIG");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::remote
