/*
 * These tests check that parse_reference splits container image references into registry,
 * repository, tag and digest, and derives the endpoint to contact and the reference to ask a
 * manifest for. They also check that malformed text is refused with an error that starts with a
 * fixed prefix. The last test checks is_loopback_host and that host() gives the bare host of a
 * parsed reference.
 */
#include "remote/reference.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::remote {
namespace {

// A well-formed sha256 digest is the prefix plus 64 lowercase hex characters; the refusal cases
// break this with a short value, uppercase hex or another algorithm.
const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(RemoteReference, ParsesWhatContainerToolsWrite) {
  // Each row gives the input text and every expected part; an empty tag or digest means the
  // reference has none.
  struct Case {
    std::string text;
    std::string registry, repository, tag, digest, endpoint, manifest_ref;
  } cases[] = {
      {"localhost:5000/agents/coder:step-42", "localhost:5000", "agents/coder", "step-42", "", "localhost:5000",
       "step-42"},
      {"127.0.0.1:5000/a", "127.0.0.1:5000", "a", "", "", "127.0.0.1:5000", "latest"},
      {"ghcr.io/org/team/img@" + kDigest, "ghcr.io", "org/team/img", "", kDigest, "ghcr.io", kDigest},
      {"ghcr.io/org/img:v1@" + kDigest, "ghcr.io", "org/img", "v1", kDigest, "ghcr.io", kDigest},
      {"ubuntu", "docker.io", "library/ubuntu", "", "", "registry-1.docker.io", "latest"},
      {"me/app:1.0", "docker.io", "me/app", "1.0", "", "registry-1.docker.io", "1.0"},
      {"localhost/x__y.z-w--v", "localhost", "x__y.z-w--v", "", "", "localhost", "latest"},
      {"[::1]:5000/repo:t", "[::1]:5000", "repo", "t", "", "[::1]:5000", "t"},
  };
  // The rows show the defaults: "ubuntu" becomes docker.io/library/ubuntu, reached at
  // registry-1.docker.io. With neither tag nor digest the manifest reference is "latest", and a
  // digest takes precedence over a tag.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ref = parse_reference(c.text);
    // ASSERT stops this row at once, so the checks below never read an empty result; the parser's
    // message is printed.
    ASSERT_TRUE(ref) << ref.error();
    EXPECT_EQ(ref->registry, c.registry);
    EXPECT_EQ(ref->repository, c.repository);
    EXPECT_EQ(ref->tag, c.tag);
    EXPECT_EQ(ref->digest, c.digest);
    EXPECT_EQ(ref->endpoint(), c.endpoint);
    EXPECT_EQ(ref->manifest_reference(), c.manifest_ref);
  }
}

// Only the start of each message is compared, so the wording after the prefix may change freely; a
// 129-character tag is refused as too long.
TEST(RemoteReference, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string message_start;
  } cases[] = {
      {"", "empty reference"},
      {"host:5000/", "missing repository name"},
      {"host:5000/Repo", "invalid repository name"},
      {"host:5000/a//b", "invalid repository name"},
      {"host:5000/a_", "invalid repository name"},
      {"host:5000/a...b", "invalid repository name"},
      {"host:5000/repo:", "invalid tag"},
      {"host:5000/repo:-x", "invalid tag"},
      {"host:5000/repo:" + std::string(129, 't'), "invalid tag"},
      {"host:5000/repo@sha256:abc", "digest must be"},
      {"host:5000/repo@sha256:" + std::string(64, 'A'), "digest must be"},
      {"host:5000/repo@md5:" + std::string(32, 'a'), "digest must be"},
      {"ho$t:5000/repo", "invalid registry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ref = parse_reference(c.text);
    ASSERT_FALSE(ref);
    EXPECT_TRUE(ref.error().starts_with(c.message_start)) << ref.error();
  }
}

TEST(RemoteReference, LoopbackHosts) {
  for (const char* host : {"localhost", "127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"example.com", "10.0.0.1", "128.0.0.1", "::2", "localhost.example.com", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
  auto ref = parse_reference("[::1]:5000/repo");
  ASSERT_TRUE(ref);
  // host() drops the brackets and port from a bracketed IPv6 registry such as "[::1]:5000".
  EXPECT_EQ(ref->host(), "::1");
  EXPECT_EQ(parse_reference("localhost:5000/a")->host(), "localhost");
}

}  // namespace
}  // namespace qv::remote
