#!/bin/sh
# Builds a fuzz target with libFuzzer, ASan and UBSan and runs it on one core.
# Usage: fuzz/run.sh [seconds] [target]   (default 180 seconds, target json)
#   json     the JSON reader and writer (json_fuzz.cpp)
#   records  the record decoders: manifest, tree, model diff, trace, time
# Needs clang with libFuzzer (Debian: clang-19 and libclang-rt-19-dev).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-180}
target=${2:-json}
out="$root/build-fuzz"
CXX=${CXX:-clang++-19}
case "$target" in
  json)
    sources="$root/src/core/json.cpp $root/src/core/float_text.cpp $root/src/core/error.cpp"
    libs=""
    ;;
  records)
    sources="$(ls "$root"/src/core/*.cpp "$root"/src/model/*.cpp)"
    libs="$(pkg-config --libs libcrypto libzstd)"
    ;;
  *)
    echo "unknown fuzz target: $target" >&2
    exit 2
    ;;
esac
mkdir -p "$out/corpus-$target"
# libstdc++ 12's stable_sort uses get_temporary_buffer, which clang reports
# as deprecated in C++23; that is the library's business, not ours.
# shellcheck disable=SC2086  # word splitting of the source and library lists is wanted
"$CXX" -std=c++23 -O1 -g -fno-omit-frame-pointer -Wno-deprecated-declarations \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" \
  "$here/${target}_fuzz.cpp" $sources $libs \
  -o "$out/${target}_fuzz"
cd "$out"
exec "./${target}_fuzz" -max_total_time="$seconds" -jobs=1 -workers=1 -max_len=4096 \
  -dict="$here/json.dict" "corpus-$target" "$here/seeds"
