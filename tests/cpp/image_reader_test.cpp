/*
 * Tests three parts of image_reader. decode_env reads env.v1 records, holding cwd and vars.
 * decode_effects reads effects ledgers line by line, or a single merged record. tree_path and
 * find_entry normalise a path and look it up in a tree.
 */
#include "core/image_reader.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The array form is positional: cwd, kind, vars. Extra keys in the object form are skipped, and
// every var value must be a string.
TEST(ImageReaderTest, EnvRecords) {
  struct {
    std::string text;
    std::string cwd;          // expected, when it decodes
    std::string error_start;  // expected message start otherwise
  } cases[] = {
      {encode_env_record("/w", {{"B", "2"}, {"a", "1"}}), "/w", ""},
      {R"({"vars":{},"kind":"env.v1","cwd":"x","extra":[1]})", "x", ""},
      {R"(["c","env.v1",{"K":"V"}])", "c", ""},
      {R"({"cwd":"x","kind":"env.v2","vars":{}})", "", "expected env.v1, got env.v2"},
      {R"({"cwd":"x","vars":{}})", "", "missing field `kind`"},
      {R"({"cwd":"x","kind":"env.v1","vars":{"A":1}})", "", "invalid type: integer `1`"},
      {R"({"cwd":"x","kind":"env.v1","vars":{}} {})", "", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto env = decode_env(c.text);
    if (c.error_start.empty()) {
      ASSERT_TRUE(env.has_value()) << env.error().message;
      EXPECT_EQ(env->cwd, c.cwd);
    } else {
      ASSERT_FALSE(env.has_value());
      EXPECT_TRUE(env.error().message.starts_with(c.error_start)) << env.error().message;
    }
  }
  // A repeated var key keeps its last value rather than failing as a duplicate.
  auto last_wins = decode_env(R"({"cwd":"","kind":"env.v1","vars":{"A":"1","A":"2"}})");
  ASSERT_TRUE(last_wins.has_value());
  EXPECT_EQ(last_wins->vars.at("A"), "2");
}

TEST(ImageReaderTest, EffectsRecords) {
  struct {
    std::string text;
    size_t entries;
    bool merged;
    ErrorKind error;  // kIo stands for "no error" here
  } cases[] = {
      {std::string(snapshot_ledger()), 0, false, ErrorKind::kIo},
      {"", 0, false, ErrorKind::kIo},
      {"\n\n", 0, false, ErrorKind::kIo},
      {"\n{\"kind\":\"effects.ledger.v1\"}\r\n\n[1]\n{\"a\":null}\n", 2, false, ErrorKind::kIo},
      {R"({"kind":"effects.merged.v1","parent_a":"a","parent_b":"b","ancestor":"x","replay_with_new_key":["pure"],)"
       R"("summary":{"a_entries":1,"b_entries":2,"b_irreversible_cached":3}})",
       0, true, ErrorKind::kIo},
      {"{\"kind\":\"effects.ledger.v2\"}\n", 0, false, ErrorKind::kIntegrity},
      {"[]\n", 0, false, ErrorKind::kIntegrity},
      {"{\"kind\":\"effects.ledger.v1\"}\nnot json\n", 0, false, ErrorKind::kJson},
      {"{\"kind\":\"effects.ledger.v1\"}\n \r\n", 0, false, ErrorKind::kJson},
      {"oops\n", 0, false, ErrorKind::kJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_effects(c.text);
    if (c.error != ErrorKind::kIo) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, c.error) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->entries.size(), c.entries);
    EXPECT_EQ(r->merged.has_value(), c.merged);
  }
  auto merged = decode_effects(cases[4].text);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->merged->replay_with_new_key, std::vector<std::string>{"pure"});
  EXPECT_EQ(merged->merged->b_irreversible_cached, 3u);
  auto wrong = decode_effects("{\"kind\":\"other\",\"a\":1}\n");
  // The rejected header is quoted re-encoded with its keys sorted, so "a" comes before "kind".
  EXPECT_EQ(wrong.error().message, R"(expected effects.ledger.v1, got {"a":1,"kind":"other"})");
}

TEST(ImageReaderTest, TreePaths) {
  struct {
    std::string_view in, out;
  } cases[] = {
      {"a/b", "a/b"}, {"./a//b/", "a/b"}, {"/a", "a"}, {".", ""}, {"", ""}, {"a/./b", "a/b"}, {"a/../b", "a/../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tree_path(c.in), c.out);
  }
  FsTree tree;
  tree.entries.push_back(FsTreeEntry{"a", "0644", 1, FsEntryKind::kFile, std::nullopt, std::nullopt});
  tree.entries.push_back(FsTreeEntry{"a", "0600", 2, FsEntryKind::kFile, std::nullopt, std::nullopt});
  ASSERT_NE(find_entry(tree, "a"), nullptr);
  EXPECT_EQ(find_entry(tree, "a")->size, 2u);  // the last one, as a restore leaves it
  EXPECT_EQ(find_entry(tree, "b"), nullptr);
}

}  // namespace
}  // namespace qv
