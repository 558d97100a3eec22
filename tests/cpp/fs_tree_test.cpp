/*
 * Tests the fs.tree.v1 tree format. encode_tree writes one compact byte form. decode_tree reads
 * that form and also looser JSON: keys in any order, white space, unknown keys, nulls and
 * positional arrays. split_encoded_tree accepts only texts that are exactly what encode_tree
 * writes. The small helpers build entries and check error messages that end with a reader
 * position. load_tree is run against a LocalBlobStore in a fresh temporary directory, where it
 * adds a kind check and passes store and JSON errors through.
 */
#include "core/fs_tree.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace qv {
namespace {

// Sixty-four hex digits, so kBlobA has the full shape of a sha256 digest text; it serves as the
// blob wherever the digest value itself does not matter.
const std::string kHexA(64, 'a');
const std::string kBlobA = "sha256:" + kHexA;

// Builds a file entry from the given fields; the blob text goes through Digest::from_text, and the
// tests also pass non-digest text such as "nope" this way.
FsTreeEntry file_entry(std::string path, std::string mode, uint64_t size, std::string blob) {
  FsTreeEntry e;
  e.path = std::move(path);
  e.mode = std::move(mode);
  e.size = size;
  e.kind = FsEntryKind::kFile;
  e.blob = Digest::from_text(std::move(blob));
  return e;
}

// Size is left at its default, which the encoded output shows as 0, and blob and link_target stay
// absent.
FsTreeEntry dir_entry(std::string path, std::string mode) {
  FsTreeEntry e;
  e.path = std::move(path);
  e.mode = std::move(mode);
  e.kind = FsEntryKind::kDir;
  return e;
}

// Mode is fixed at 0777 and size is the target's byte length, so target "d/f" gives size 3, as
// EncodesExactBytes expects.
FsTreeEntry link_entry(std::string path, std::string target, std::string blob) {
  FsTreeEntry e;
  e.path = std::move(path);
  e.mode = "0777";
  // The size must be read here, before target is moved into link_target below.
  e.size = target.size();
  e.kind = FsEntryKind::kSymlink;
  e.blob = Digest::from_text(std::move(blob));
  e.link_target = std::move(target);
  return e;
}

// True when text is non-empty and all ASCII digits.
bool all_digits(std::string_view text) {
  // The empty check rejects a position such as " at line  column " that has no digits.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// " at line {L} column {C}" at the very end. (Not std::regex: GCC 12 warns
// inside its regex code when built with the sanitizers.)
bool ends_with_position(std::string_view m) {
  // rfind takes the last occurrence, so a path inside the message that contains the same words
  // cannot be mistaken for the position.
  const size_t at = m.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  // 9 is the length of " at line ".
  std::string_view rest = m.substr(at + 9);
  const size_t col = rest.find(" column ");
  // 8 is the length of " column "; the column digits must run to the end of the text, so nothing
  // may follow the position.
  return col != std::string_view::npos && all_digits(rest.substr(0, col)) && all_digits(rest.substr(col + 8));
}

// Reader messages end with a position; the position itself belongs to the reader.
void expect_json_error(const Result<FsTree>& r, const std::string& prefix) {
  // ASSERT inside a void helper returns only from the helper; the calling test goes on with its
  // next case.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kJson);
  const std::string& m = r.error().message;
  // Only the prefix is compared, because the position differs from document to document.
  EXPECT_EQ(m.substr(0, prefix.size()), prefix) << m;
  EXPECT_TRUE(ends_with_position(m)) << m;
}

// Keys come in the fixed order path, mode, size, kind, blob, link_target, with no white space.
// Absent blob and link_target are omitted, and a dir still writes size 0.
TEST(FsTreeTest, EncodesExactBytes) {
  FsTree tree;
  tree.entries = {dir_entry("d", "0755"), file_entry("d/f", "0644", 3, kBlobA), link_entry("l", "d/f", kBlobA)};
  EXPECT_EQ(encode_tree(tree),
            "{\"kind\":\"fs.tree.v1\",\"entries\":["
            "{\"path\":\"d\",\"mode\":\"0755\",\"size\":0,\"kind\":\"dir\"},"
            "{\"path\":\"d/f\",\"mode\":\"0644\",\"size\":3,\"kind\":\"file\",\"blob\":\"" +
                kBlobA +
                "\"},"
                "{\"path\":\"l\",\"mode\":\"0777\",\"size\":3,\"kind\":\"symlink\",\"blob\":\"" +
                kBlobA + "\",\"link_target\":\"d/f\"}]}");
  // An empty tree still writes its kind and an empty entries array.
  EXPECT_EQ(encode_tree(FsTree{}), "{\"kind\":\"fs.tree.v1\",\"entries\":[]}");

  FsTreeEntry big = file_entry("big", "4755", UINT64_MAX, kBlobA);
  FsTree one;
  one.entries = {big};
  // UINT64_MAX is written as its full decimal digits, not in float or exponent form.
  EXPECT_NE(encode_tree(one).find("\"size\":18446744073709551615,"), std::string::npos);
}

TEST(FsTreeTest, StringsUseMinimalEscapingAndRoundTrip) {
  struct {
    std::string path;
    std::string json;
  } cases[] = {
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"tab\there", "tab\\there"},
      {"nl\ncr\rff\fbs\b", "nl\\ncr\\rff\\fbs\\b"},
      {std::string("c\x01\x1f", 3), "c\\u0001\\u001f"},
      {"caf\xC3\xA9/\xE2\x82\xAC", "caf\xC3\xA9/\xE2\x82\xAC"},
      {"sl/ash", "sl/ash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    FsTree tree;
    tree.entries = {file_entry(c.path, "0644", 0, kBlobA)};
    // The link reuses the same string as its target, so escaping in link_target is checked as well
    // as in path.
    tree.entries.push_back(link_entry("l", c.path, kBlobA));
    std::string bytes = encode_tree(tree);
    EXPECT_NE(bytes.find("\"path\":\"" + c.json + "\""), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\"link_target\":\"" + c.json + "\""), std::string::npos) << bytes;
    auto back = decode_tree(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, tree);
    // Re-encoding the decoded tree must reproduce the exact bytes, not merely an equal tree.
    EXPECT_EQ(encode_tree(*back), bytes);
  }
}

// split_encoded_tree takes exactly the texts encode_tree writes (sorted,
// nothing escaped); every text it takes decodes to entries that encode back
// to the very entry texts it gave.
TEST(FsTreeTest, SplitsOnlyEncodedTrees) {
  const std::string head = "{\"kind\":\"fs.tree.v1\",\"entries\":[";
  const std::string f = "{\"path\":\"f\",\"mode\":\"0644\",\"size\":3,\"kind\":\"file\",\"blob\":\"" + kBlobA + "\"}";
  const std::string g = "{\"path\":\"g\",\"mode\":\"0755\",\"size\":0,\"kind\":\"dir\"}";
  // Building through the encoder makes these documents match encoder output byte for byte;
  // FsTree's aggregate order is kind, then entries.
  auto tree_of = [](std::vector<FsTreeEntry> entries) { return encode_tree(FsTree{"fs.tree.v1", std::move(entries)}); };
  struct {
    const char* name;
    std::string doc;
    bool split;
  } cases[] = {
      {"empty", head + "]}", true},
      {"file and dir", head + f + "," + g + "]}", true},
      {"every field",
       tree_of({dir_entry("", "0"), file_entry("big", "4755", UINT64_MAX, kBlobA), link_entry("l", "t/u", kBlobA)}),
       true},
      {"UTF-8 and DEL left as is", tree_of({file_entry("caf\xC3\xA9/\xF0\x9F\x98\x80\x7F", "0644", 1, kBlobA)}), true},
      {"any blob text", tree_of({file_entry("f", "x", 1, "nope")}), true},
      {"escaped path", tree_of({file_entry("a\"b", "0644", 1, kBlobA)}), false},
      {"escaped link target", tree_of({link_entry("l", "t\nu", kBlobA)}), false},
      {"escape the encoder does not write", head + "{\"path\":\"\\u0066\",\"mode\":\"0\",\"size\":0,\"kind\":\"dir\"}]}",
       false},
      {"escaped slash", head + "{\"path\":\"a\\/b\",\"mode\":\"0\",\"size\":0,\"kind\":\"dir\"}]}", false},
      {"invalid UTF-8", head + "{\"path\":\"\xC3\x28\",\"mode\":\"0\",\"size\":0,\"kind\":\"dir\"}]}", false},
      {"surrogate in UTF-8", head + "{\"path\":\"\xED\xA0\x80\",\"mode\":\"0\",\"size\":0,\"kind\":\"dir\"}]}", false},
      {"paths out of order", head + g + "," + f + "]}", false},
      {"path repeated", head + f + "," + f + "]}", false},
      {"white space", " " + head + f + "]}", false},
      {"white space at the end", head + f + "]}\n", false},
      {"keys in another order", head + "{\"mode\":\"0\",\"path\":\"d\",\"size\":0,\"kind\":\"dir\"}]}", false},
      {"null blob", head + "{\"path\":\"d\",\"mode\":\"0\",\"size\":0,\"kind\":\"dir\",\"blob\":null}]}", false},
      {"link target before blob",
       head + "{\"path\":\"d\",\"mode\":\"0\",\"size\":0,\"kind\":\"dir\",\"link_target\":\"t\",\"blob\":\"b\"}]}", false},
      {"unknown key", head + "{\"path\":\"d\",\"mode\":\"0\",\"size\":0,\"kind\":\"dir\",\"x\":1}]}", false},
      {"size with a leading zero", head + "{\"path\":\"d\",\"mode\":\"0\",\"size\":01,\"kind\":\"dir\"}]}", false},
      {"size as a float", head + "{\"path\":\"d\",\"mode\":\"0\",\"size\":1.0,\"kind\":\"dir\"}]}", false},
      {"size beyond u64", head + "{\"path\":\"d\",\"mode\":\"0\",\"size\":18446744073709551616,\"kind\":\"dir\"}]}",
       false},
      {"negative size", head + "{\"path\":\"d\",\"mode\":\"0\",\"size\":-1,\"kind\":\"dir\"}]}", false},
      {"unknown entry kind", head + "{\"path\":\"d\",\"mode\":\"0\",\"size\":0,\"kind\":\"fifo\"}]}", false},
      {"other tree kind", "{\"kind\":\"fs.tree.v2\",\"entries\":[]}", false},
      {"array form", "[\"fs.tree.v1\",[]]", false},
      {"cut short", head + f, false},
      {"trailing comma", head + f + ",]}", false},
  };
  // Rejected cases are everything the encoder would not write: any escape, out-of-order or
  // repeated paths, white space, another key order, nulls, unknown keys, non-canonical numbers and
  // other kinds. Blob and mode text are not validated.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto split = split_encoded_tree(c.doc);
    EXPECT_EQ(split.has_value(), c.split);
    // Only accepted documents are cross-checked against a full decode_tree.
    if (!split) continue;
    auto decoded = decode_tree(c.doc);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    ASSERT_EQ(split->size(), decoded->entries.size());
    for (size_t i = 0; i < split->size(); ++i) {
      const EncodedTreeEntry& e = (*split)[i];
      EXPECT_EQ(e.path, decoded->entries[i].path);
      // Each split piece decodes alone to the same entry as the full decode, and appending that
      // entry again gives exactly the piece's text.
      EXPECT_EQ(decode_encoded_entry(e), decoded->entries[i]);
      std::string text;
      append_tree_entry(text, decoded->entries[i]);
      EXPECT_EQ(e.text, text);
    }
  }
}

// decode_tree accepts more than the encoder writes. A null blob or link_target counts as absent,
// the six-element array form is positional, and neither the tree kind nor the entry values are
// checked.
TEST(FsTreeTest, DecodesAcceptedForms) {
  const std::string file_obj = "{\"path\":\"f\",\"mode\":\"0644\",\"size\":3,\"kind\":\"file\",\"blob\":\"" + kBlobA + "\"}";
  struct {
    const char* name;
    std::string doc;
    FsTree expected;
  } cases[] = {
      {"empty", "{\"kind\":\"fs.tree.v1\",\"entries\":[]}", FsTree{}},
      {"keys in any order, white space",
       " \n{ \"entries\" : [ " + file_obj + " ] ,\t\"kind\" : \"fs.tree.v1\" }\r\n",
       FsTree{"fs.tree.v1", {file_entry("f", "0644", 3, kBlobA)}}},
      {"unknown keys skipped",
       "{\"x\":{\"y\":[1,null,{\"z\":true}]},\"kind\":\"fs.tree.v1\",\"entries\":[{\"extra\":[1.5],"
       "\"path\":\"d\",\"mode\":\"0700\",\"size\":0,\"kind\":\"dir\"}],\"kind2\":1}",
       FsTree{"fs.tree.v1", {dir_entry("d", "0700")}}},
      {"nulls are absent",
       "{\"kind\":\"fs.tree.v1\",\"entries\":[{\"path\":\"f\",\"mode\":\"0644\",\"size\":0,\"kind\":\"file\","
       "\"blob\":null,\"link_target\":null}]}",
       FsTree{"fs.tree.v1", {[] {
                // file_entry always sets a blob, so it is reset here to match the absent value
                // that null produces.
                FsTreeEntry e = file_entry("f", "0644", 0, "");
                e.blob.reset();
                return e;
              }()}}},
      {"largest size",
       "{\"kind\":\"fs.tree.v1\",\"entries\":[{\"path\":\"f\",\"mode\":\"0644\",\"size\":18446744073709551615,"
       "\"kind\":\"file\",\"blob\":\"" +
           kBlobA + "\"}]}",
       FsTree{"fs.tree.v1", {file_entry("f", "0644", UINT64_MAX, kBlobA)}}},
      {"array forms",
       "[\"fs.tree.v1\",[[\"f\",\"0644\",3,\"file\",\"" + kBlobA + "\",null],[\"l\",\"0777\",3,\"symlink\",\"" +
           kBlobA + "\",\"d/f\"]]]",
       FsTree{"fs.tree.v1", {file_entry("f", "0644", 3, kBlobA), link_entry("l", "d/f", kBlobA)}}},
      {"other kind text is not checked", "{\"kind\":\"fs.tree.v9\",\"entries\":[]}", FsTree{"fs.tree.v9", {}}},
      {"nothing else verified",
       "{\"kind\":\"\",\"entries\":[{\"path\":\"\",\"mode\":\"rwx\",\"size\":7,\"kind\":\"symlink\",\"blob\":\"nope\"}]}",
       FsTree{"", {[] {
                // A default entry leaves the path empty, matching the "" path in the document.
                FsTreeEntry e;
                e.mode = "rwx";
                e.size = 7;
                e.kind = FsEntryKind::kSymlink;
                e.blob = Digest::from_text("nope");
                return e;
              }()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_tree(c.doc);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.expected);
  }
}

// Some expected messages are cut short (for example "invalid "), so only that much of the message
// is pinned down; expect_json_error also checks the trailing position.
TEST(FsTreeTest, DecodeErrors) {
  // Wraps one entry text in an otherwise valid tree document.
  auto entry_doc = [](const std::string& entry) { return "{\"kind\":\"fs.tree.v1\",\"entries\":[" + entry + "]}"; };
  const std::string b = "\"blob\":\"" + kBlobA + "\"";
  struct {
    std::string doc;
    std::string message;  // without the position
  } cases[] = {
      {"{\"kind\":\"fs.tree.v1\"}", "missing field `entries`"},
      {"{\"entries\":[]}", "missing field `kind`"},
      {"{\"kind\":\"a\",\"kind\":\"b\",\"entries\":[]}", "duplicate field `kind`"},
      {"{\"kind\":\"a\",\"entries\":[],\"entries\":[]}", "duplicate field `entries`"},
      {"{\"kind\":\"fs.tree.v1\",\"entries\":{}}", "invalid type: map, expected a sequence"},
      {"{\"kind\":1,\"entries\":[]}", "invalid type: integer `1`, expected a string"},
      {"\"x\"", "invalid type: string \"x\", expected struct FsTree"},
      {"[\"fs.tree.v1\"]", "invalid length 1, expected struct FsTree with 2 elements"},
      {"[]", "invalid length 0, expected struct FsTree with 2 elements"},
      {"[\"fs.tree.v1\",[],1]", "trailing characters"},
      {entry_doc("{\"mode\":\"0644\",\"size\":1,\"kind\":\"file\"}"), "missing field `path`"},
      {entry_doc("{\"path\":\"f\",\"size\":1,\"kind\":\"file\"}"), "missing field `mode`"},
      {entry_doc("{\"path\":\"f\",\"mode\":\"0644\",\"kind\":\"file\"}"), "missing field `size`"},
      {entry_doc("{\"path\":\"f\",\"mode\":\"0644\",\"size\":1}"), "missing field `kind`"},
      {entry_doc("{\"path\":\"f\",\"path\":\"g\",\"mode\":\"0644\",\"size\":1,\"kind\":\"file\"}"),
       "duplicate field `path`"},
      {entry_doc("{\"path\":\"f\",\"mode\":\"0644\",\"size\":1,\"kind\":\"file\",\"blob\":null," + b + "}"),
       "duplicate field `blob`"},
      {entry_doc("{\"path\":\"f\",\"mode\":\"0644\",\"size\":1,\"kind\":\"file\",\"link_target\":\"a\","
                 "\"link_target\":\"b\"}"),
       "duplicate field `link_target`"},
      {entry_doc("{\"path\":\"f\",\"mode\":\"0644\",\"size\":-1,\"kind\":\"file\"}"),
       "invalid value: integer `-1`, expected u64"},
      {entry_doc("{\"path\":\"f\",\"mode\":\"0644\",\"size\":1.5,\"kind\":\"file\"}"),
       "invalid type: floating point `1.5`, expected u64"},
      {entry_doc("{\"path\":\"f\",\"mode\":\"0644\",\"size\":1e3,\"kind\":\"file\"}"), "invalid type: floating point"},
      {entry_doc("{\"path\":\"f\",\"mode\":\"0644\",\"size\":18446744073709551616,\"kind\":\"file\"}"), "invalid "},
      {entry_doc("{\"path\":\"f\",\"mode\":\"0644\",\"size\":\"1\",\"kind\":\"file\"}"),
       "invalid type: string \"1\", expected u64"},
      {entry_doc("{\"path\":\"f\",\"mode\":\"0644\",\"size\":1,\"kind\":\"File\"}"),
       "unknown variant `File`, expected one of `file`, `dir`, `symlink`"},
      {entry_doc("{\"path\":\"f\",\"mode\":\"0644\",\"size\":1,\"kind\":\"\"}"),
       "unknown variant ``, expected one of `file`, `dir`, `symlink`"},
      {entry_doc("{\"path\":\"f\",\"mode\":\"0644\",\"size\":1,\"kind\":5}"), "invalid type: integer `5`, expected "},
      {entry_doc("{\"path\":7,\"mode\":\"0644\",\"size\":1,\"kind\":\"file\"}"),
       "invalid type: integer `7`, expected a string"},
      {entry_doc("{\"path\":\"f\",\"mode\":null,\"size\":1,\"kind\":\"file\"}"), "invalid type: null, expected a string"},
      {entry_doc("{\"path\":\"f\",\"mode\":\"0644\",\"size\":1,\"kind\":\"file\",\"blob\":1}"),
       "invalid type: integer `1`, expected a string"},
      {entry_doc("[\"f\",\"0644\",1,\"file\",null]"), "invalid length 5, expected struct FsTreeEntry with 6 elements"},
      {entry_doc("[\"f\",\"0644\",1,\"file\",null,null,null]"), "trailing characters"},
      {entry_doc("1"), "invalid type: integer `1`, expected struct FsTreeEntry"},
      {"{\"kind\":\"fs.tree.v1\",\"entries\":[]}{\"kind\":\"fs.tree.v1\",\"entries\":[]}", "trailing characters"},
      {"{\"kind\":\"fs.tree.v1\",\"entries\":[]} x", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    expect_json_error(decode_tree(c.doc), c.message);
  }
}

TEST(FsTreeTest, ErrorsPointAtWhereReadingStopped) {
  auto r = decode_tree("{\"kind\":\"fs.tree.v1\"}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "missing field `entries` at line 1 column 21");
  r = decode_tree("{\"kind\":\"fs.tree.v1\",\n\"entries\":[{\"path\":\"f\",\"mode\":\"0644\",\"size\":1,\"kind\":\"File\"}]}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "unknown variant `File`, expected one of `file`, `dir`, `symlink` at line 2 column 59");
}

TEST(FsTreeTest, LargeTreesRoundTrip) {
  FsTree tree;
  // 100000 entries spread over 1000 directories of 100 each; every seventh entry is a symlink, and
  // file sizes reach about 97.7 million.
  for (int i = 0; i < 100000; ++i) {
    std::string p = "dir" + std::to_string(i / 100) + "/file" + std::to_string(i);
    if (i % 7 == 0) {
      tree.entries.push_back(link_entry(p, "../t" + std::to_string(i), kBlobA));
    } else {
      tree.entries.push_back(file_entry(p, "0644", static_cast<uint64_t>(i) * 977, kBlobA));
    }
  }
  std::string bytes = encode_tree(tree);
  auto back = decode_tree(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->entries.size(), tree.entries.size());
  EXPECT_TRUE(*back == tree);
}

class LoadTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so tmpl holds the created directory's name
    // afterwards.
    char tmpl[] = "/tmp/qv-fs-tree-XXXXXX";
    // A failing ASSERT in SetUp stops the test before its body runs.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    store_ = std::make_unique<LocalBlobStore>(root_);
  }
  // The whole temporary directory is removed, along with every blob the test stored.
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  std::unique_ptr<LocalBlobStore> store_;
};

// load_tree requires the kind to be exactly "fs.tree.v1", case included, and reports any other
// kind as kIntegrity. Text that is not JSON comes back as kJson, and a digest never stored as kIo
// from the store.
TEST_F(LoadTreeTest, ChecksKindAndPassesErrorsThrough) {
  FsTree tree;
  tree.entries = {dir_entry("d", "0755")};
  auto d = store_->put(encode_tree(tree));
  ASSERT_TRUE(d.has_value());
  auto loaded = load_tree(*store_, *d);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(*loaded, tree);

  for (std::string kind : {"fs.tree.v2", "", "FS.TREE.V1"}) {
    SCOPED_TRACE(kind);
    FsTree other;
    other.kind = kind;
    auto od = store_->put(encode_tree(other));
    ASSERT_TRUE(od.has_value());
    auto r = load_tree(*store_, *od);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::kIntegrity);
    // For the empty kind the message ends right after "got ".
    EXPECT_EQ(r.error().message, "expected fs.tree.v1, got " + kind);
  }

  auto not_json = store_->put("not json");
  ASSERT_TRUE(not_json.has_value());
  auto r = load_tree(*store_, *not_json);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kJson);

  r = load_tree(*store_, compute_digest("never stored"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kIo);
}

}  // namespace
}  // namespace qv
