/*
 * Tests merge_lines, a three-way text merge of ancestor, A and B, and is_line_mergeable_text, the
 * check that decides whether contents count as text. It also runs merge_world with
 * TextMerge::kLines against plain merge_world over trees built with TestStore from
 * merge_test_util.
 */
#include "merge/line_merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/fs_tree.h"
#include "merge/world_merge.h"
#include "merge_test_util.h"

namespace qv {
namespace {

using testing::dir_entry;
using testing::file_entry;
using testing::link_entry;
using testing::TestStore;

// x is the ancestor. Changes on separate lines merge cleanly; a line changed on both sides gives
// A, ancestor and B blocks between markers.
TEST(LineMergeTest, MergesLinesAndMarksOverlaps) {
  struct {
    const char* name;
    std::string x, a, b;
    bool clean;
    std::string content;
  } cases[] = {
      {"separate lines", "1\n2\n3\n4\n", "one\n2\n3\n4\n", "1\n2\n3\nfour\n", true, "one\n2\n3\nfour\n"},
      {"one side only", "1\n2\n", "1\n2\n", "1\ntwo\n", true, "1\ntwo\n"},
      {"same line", "1\n2\n3\n", "1\nA\n3\n", "1\nB\n3\n", false,
       "1\n<<<<<<< A\nA\n||||||| ancestor\n2\n=======\nB\n>>>>>>> B\n3\n"},
      {"all empty", "", "", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = merge_lines(c.x, c.a, c.b);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->clean, c.clean);
    EXPECT_EQ(r->content, c.content);
  }
}

// Text must be valid UTF-8 without NUL bytes and at most kLineMergeMaxBytes long; the limit itself
// still qualifies.
TEST(LineMergeTest, OnlyTextQualifies) {
  EXPECT_TRUE(is_line_mergeable_text(""));
  EXPECT_TRUE(is_line_mergeable_text("caf\xc3\xa9\r\n"));
  EXPECT_FALSE(is_line_mergeable_text(std::string("a\0b", 3)));
  EXPECT_FALSE(is_line_mergeable_text("\xff\n"));
  EXPECT_FALSE(is_line_mergeable_text("\xc3"));  // cut inside a character
  std::string large(kLineMergeMaxBytes, 'x');
  EXPECT_TRUE(is_line_mergeable_text(large));
  large += 'x';
  EXPECT_FALSE(is_line_mergeable_text(large));
}

// On failure the failure is recorded and an empty tree is returned, so the later size checks fail
// instead of reading a missing value.
FsTree load(const TestStore& s, const Digest& d) {
  auto t = load_tree(s.blobs(), d);
  EXPECT_TRUE(t.has_value()) << t.error().message;
  return t ? *t : FsTree{};
}

// The world merge with line merging on: which paths are line-merged, what
// they count as, and what the merged entry holds.
TEST(LineMergeTest, WorldMergeByLines) {
  TestStore s;
  const std::string base = "1\n2\n3\n4\n5\n";
  FsTreeEntry x_big = file_entry(s, "big", base);
  FsTreeEntry a_big = file_entry(s, "big", "one\n2\n3\n4\n5\n");
  FsTreeEntry b_big = file_entry(s, "big", "1\n2\n3\n4\nfive\n");
  // A recorded size over the limit is not read for a line merge.
  a_big.size = b_big.size = kLineMergeMaxBytes + 1;
  const Digest x = s.put_tree({
      x_big,
      file_entry(s, "clean", base, "0644"),
      file_entry(s, "overlap", base),
      link_entry(s, "link", "t"),
      file_entry(s, "typed", base),
  });
  const Digest a = s.put_tree({
      a_big,
      file_entry(s, "clean", "one\n2\n3\n4\n5\n", "0644"),
      file_entry(s, "overlap", "1\n2\nA\n4\n5\n"),
      link_entry(s, "link", "ta"),
      dir_entry("typed"),
  });
  const Digest b = s.put_tree({
      b_big,
      file_entry(s, "clean", "1\n2\n3\n4\nfive\n", "0755"),
      file_entry(s, "overlap", "1\n2\nB\n4\n5\n"),
      link_entry(s, "link", "tb"),
      file_entry(s, "typed", "1\n2\n3\n4\nfive\n"),
  });

  auto whole = merge_world(s.blobs(), a, b, x);
  // Without kLines all five paths conflict. With it only "clean" merges: "big" is over the size
  // limit, "link" is a symlink changed on both sides, "overlap" changes the same line, and "typed"
  // is a dir on one side and a file on the other.
  auto lines = merge_world(s.blobs(), a, b, x, TextMerge::kLines);
  ASSERT_TRUE(whole.has_value() && lines.has_value());
  EXPECT_EQ(whole->conflicts.size(), 5u);
  EXPECT_EQ(whole->clean_paths, 0u);

  ASSERT_EQ(lines->conflicts.size(), 4u);
  EXPECT_EQ(lines->clean_paths, 1u);
  const char* conflicted[] = {"big", "link", "overlap", "typed"};
  // Conflicts come in path order, so index 2 is "overlap".
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lines->conflicts[i].path, conflicted[i]);
  const WorldConflict& clash = lines->conflicts[2];
  EXPECT_EQ(clash.a_digest, compute_digest("1\n2\nA\n4\n5\n"));
  EXPECT_EQ(clash.b_digest, compute_digest("1\n2\nB\n4\n5\n"));
  EXPECT_EQ(clash.x_digest, compute_digest(base));

  const FsTree tw = load(s, whole->tree), tl = load(s, lines->tree);
  ASSERT_EQ(tl.entries.size(), 5u);
  // Not line-merged: the same entries as without the option.
  for (size_t i : {0u, 2u, 4u}) EXPECT_EQ(tl.entries[i], tw.entries[i]) << tl.entries[i].path;

  // Tree entries are in path order too: big, clean, link, overlap, typed.
  const FsTreeEntry& clean = tl.entries[1];
  EXPECT_EQ(s.get(*clean.blob), "one\n2\n3\n4\nfive\n");
  // 15 bytes: "one\n" 4, "2\n", "3\n" and "4\n" 2 each, "five\n" 5.
  EXPECT_EQ(clean.size, 15u);
  EXPECT_EQ(clean.mode, "0755");  // only B changed the mode
  EXPECT_EQ(clean.kind, FsEntryKind::kFile);

  // "overlap" is still a conflict, yet its tree entry holds the marked text with the matching
  // size.
  const FsTreeEntry& marked = tl.entries[3];
  const std::string expected = "1\n2\n<<<<<<< A\nA\n||||||| ancestor\n3\n=======\nB\n>>>>>>> B\n4\n5\n";
  EXPECT_EQ(s.get(*marked.blob), expected);
  EXPECT_EQ(marked.size, expected.size());
}

}  // namespace
}  // namespace qv
