#!/usr/bin/env bash
# Builds the fuzz targets of this folder with clang's libFuzzer and the
# address and undefined-behaviour sanitizers, into build/fuzz. Only the
# sources each target reaches are compiled; the normal build never sees them.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/fuzz
mkdir -p "$out"
cxx=${CXX_FUZZ:-clang++}
flags=(-std=gnu++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
    -fno-sanitize-recover=undefined -iquote . -iquote src)
base=(base/error.cpp base/invariant.cpp base/cursor.cpp base/arena.cpp)
codec=(src/codec/json.cpp src/codec/json_scan.cpp src/codec/json_write.cpp)

"$cxx" "${flags[@]}" -o "$out/json_scan_fuzz" tests/fuzz/json_scan_fuzz.cpp "${codec[@]}" "${base[@]}" -lsimdjson

# The request reader needs its own file, the typed-value decoding and the
# wire's owned bytes (whose file reaches the platform's sockets); the rest of
# its layer is left out.
"$cxx" "${flags[@]}" -o "$out/request_fuzz" tests/fuzz/request_fuzz.cpp src/server/server_request.cpp \
    "${codec[@]}" src/codec/encoding.cpp src/transport/wire.cpp src/platform/*.cpp "${base[@]}" -lsimdjson
