// libFuzzer target for the decoders of stored records: manifest, filesystem
// tree, model diff, trace record and RFC 3339 time.
//
// For any bytes: no decoder crashes; every JSON error carries a position
// inside the text; and whatever decodes is written and decoded again to the
// same value, and written again to the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs_tree.h"
#include "core/manifest.h"
#include "core/records.h"
#include "core/time.h"
#include "model/model_diff.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// A JSON error ends in " at line L column C" with L and C within the text.
void check_error(const qv::CoreError& e, std::string_view text) {
  if (e.kind != qv::ErrorKind::kJson) return;
  const std::string& m = e.message;
  size_t at = m.rfind(" at line ");
  check(at != std::string::npos, "position suffix");
  unsigned long line = 0, column = 0;
  check(std::sscanf(m.c_str() + at, " at line %lu column %lu", &line, &column) == 2, "position numbers");
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  check(line >= 1 && line <= lines, "line in range");
  check(column <= text.size(), "column in range");
}

// Years 0 to 9999 are the ones RFC 3339 text can carry; an offset can move a
// parsed time just outside them.
bool writable_time(const qv::Timestamp& t) {
  constexpr int64_t kYear0 = -62167219200;      // 0000-01-01T00:00:00Z
  constexpr int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
  return t.secs >= kYear0 && t.secs < kYear10000;
}

void manifest(std::string_view text) {
  auto m = qv::decode_manifest(text);
  if (!m) return check_error(m.error(), text);
  if (!writable_time(m->created_at)) return;
  const std::string first = qv::encode_manifest(*m);
  auto again = qv::decode_manifest(first);
  check(again.has_value(), "written manifest decodes");
  check(*again == *m, "manifest round trip");
  check(qv::encode_manifest(*again) == first, "manifest text stable");
}

void tree(std::string_view text) {
  auto t = qv::decode_tree(text);
  if (!t) return check_error(t.error(), text);
  const std::string first = qv::encode_tree(*t);
  auto again = qv::decode_tree(first);
  check(again.has_value(), "written tree decodes");
  check(*again == *t, "tree round trip");
  check(qv::encode_tree(*again) == first, "tree text stable");
}

bool all_finite(const qv::ModelDiff& d) {
  bool ok = true;
  auto scan = [&](const qv::FloatVec& v) {
    for (float x : v) ok &= std::isfinite(x);
  };
  if (auto* l = std::get_if<qv::LoraDelta>(&d)) {
    for (const auto& a : l->adapters) {
      scan(a.a);
      scan(a.b);
    }
  } else if (auto* i = std::get_if<qv::IA3Delta>(&d)) {
    for (const auto& [layer, m] : i->scaling) {
      for (const auto& [name, v] : m) scan(v);
    }
  } else if (auto* f = std::get_if<qv::FullDelta>(&d)) {
    for (const auto& [name, v] : f->params) scan(v);
  } else {
    for (const auto& s : std::get<qv::InPlaceTttDelta>(d).steps) {
      for (const auto& [name, v] : s.deltas) scan(v);
    }
  }
  return ok;
}

void diff(std::string_view text) {
  auto d = qv::decode_diff(text);
  if (!d) return check_error(d.error(), text);
  // The writer refuses non-finite floats (they could not be read back).
  if (!all_finite(*d)) return;
  const std::string first = qv::encode_diff(*d);
  auto again = qv::decode_diff(first);
  check(again.has_value(), "written diff decodes");
  check(*again == *d, "diff round trip");
  check(qv::encode_diff(*again) == first, "diff text stable");
  // The canonical form is a fixed point too (when the shapes allow a write).
  qv::ModelDiff canonical = *d;
  if (qv::canonicalize_diff(canonical)) {
    const std::string text1 = qv::encode_diff(canonical);
    auto back = qv::decode_diff(text1);
    check(back.has_value(), "canonical diff decodes");
    check(qv::canonicalize_diff(*back).has_value(), "canonical diff stays writable");
    check(qv::encode_diff(*back) == text1, "canonical text stable");
  }
}

void trace(std::string_view text) {
  auto msgs = qv::decode_trace(text);
  if (!msgs) return check_error(msgs.error(), text);
  std::string first;
  for (const auto& m : *msgs) qv::append_trace_line(first, m);
  auto again = qv::decode_trace(first);
  check(again.has_value(), "written trace decodes");
  check(*again == *msgs, "trace round trip");
}

void time_text(std::string_view text) {
  auto t = qv::parse_rfc3339(text);
  if (!t) {
    check(!t.error().empty(), "time error text");
    return;
  }
  check(t->nanos < 2000000000u, "nanoseconds in range");
  if (!writable_time(*t)) return;
  const std::string first = qv::format_rfc3339(*t);
  auto again = qv::parse_rfc3339(first);
  check(again.has_value(), "written time parses");
  check(*again == *t, "time round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  manifest(text);
  tree(text);
  diff(text);
  trace(text);
  time_text(text);
  return 0;
}
