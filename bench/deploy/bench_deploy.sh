#!/usr/bin/env bash
# The whole deploy road for a project of 200 MiB of build contexts (four
# services; half the files random, half word text), from start to the queued
# line (`zv deploy --detach`), against the same work done by hand: `tar | pigz
# -9` of each context, then `curl` uploading the resulting files with a
# manifest and the compose file to the same route of a zv-devplatform process
# on loopback. The digest is taken with `openssl dgst -sha256` (coreutils'
# sha256sum is four times slower). Both sides run once untimed, then the rounds
# alternate which side goes first. Prints each round, the median of each, the
# contexts' sizes, and the ratio.
#
#   bench/deploy/bench_deploy.sh [BUILD_DIR] [REPEAT]
set -euo pipefail
build="${1:-build}"
repeat="${2:-5}"
zv="$(cd "$build" && pwd)/src/zv"
platform="$(cd "$build" && pwd)/tools/devplatform/zv-devplatform"
work="$(mktemp -d)"
coproc PLATFORM { exec "$platform" --listen 127.0.0.1:0 --step-ms 20; }
pid=$PLATFORM_PID
trap 'kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$work"' EXIT
IFS= read -r -t 30 url <&"${PLATFORM[0]}"
IFS= read -r -t 30 token <&"${PLATFORM[0]}"

python3 - "$work/proj" <<'PY'
import os, random, sys
random.seed(1)
root = sys.argv[1]
words = [("w%d" % i).encode() for i in range(5000)]
compose = "name: big\nservices:\n"
for s in range(4):
    d = os.path.join(root, "svc%d" % s)
    os.makedirs(d + "/src", exist_ok=True)
    open(d + "/Dockerfile", "w").write("FROM scratch\nCOPY . /\n")
    for f in range(50):
        with open("%s/src/f%d.%s" % (d, f, "bin" if f % 2 else "txt"), "wb") as fh:
            if f % 2:
                fh.write(os.urandom(1 << 20))
            else:
                fh.write(b" ".join(random.choice(words) for _ in range(190000))[: 1 << 20])
    compose += "  svc%d:\n    build: ./svc%d\n" % (s, s)
open(os.path.join(root, "compose.yaml"), "w").write(compose)
PY

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
export ZV_CONFIG_HOME="$work/config" ZV_ENDPOINT="$url" ZV_TOKEN="$token"

runZv() {
  local s e
  s=$(now)
  (cd "$work/proj" && "$zv" deploy --app big --org ada --yes --detach --force >"$work/zv.out" 2>&1)
  e=$(now)
  grep -q "queued" "$work/zv.out" || { cat "$work/zv.out" >&2; exit 1; }
  echo "$e - $s" | bc
}

runRef() {
  local s e d sum code contexts="" parts=()
  s=$(now)
  for d in svc0 svc1 svc2 svc3; do
    # The digest of the tar stream goes in the manifest; pigz is waited for by
    # the pipeline, the digest (done at the same end of input) by its file.
    rm -f "$work/$d.sum"
    tar -C "$work/proj/$d" -cf - . |
      tee >(openssl dgst -sha256 -r >"$work/$d.sum.part" && mv "$work/$d.sum.part" "$work/$d.sum") |
      pigz -9 >"$work/$d.tgz"
    until [ -s "$work/$d.sum" ]; do sleep 0.005; done
    sum=$(cut -d' ' -f1 "$work/$d.sum")
    contexts+="${contexts:+,}{\"service\":\"$d\",\"contextSha256\":\"$sum\",\"dockerfile\":\"Dockerfile\"}"
    parts+=(-F "context:$d=@$work/$d.tgz;type=application/gzip")
  done
  printf '{"client":"zv","contexts":[%s],"force":true}' "$contexts" >"$work/manifest.json"
  code=$(curl -s -o "$work/ref.out" -w "%{http_code}" -H "Expect:" -H @- "$url/applications/big/bundle?org=ada" \
    -F "manifest=@$work/manifest.json;type=application/json" -F "compose=@$work/proj/compose.yaml" \
    "${parts[@]}" <<<"Authorization: Bearer $token")
  e=$(now)
  [ "$code" = 201 ] || { echo "reference upload answered $code: $(cat "$work/ref.out")" >&2; exit 1; }
  echo "$e - $s" | bc
}

# Warm-up: each side once, untimed.
runZv >/dev/null
runRef >/dev/null
zvTimes=() refTimes=()
for i in $(seq "$repeat"); do
  if [ $((i % 2)) = 1 ]; then
    zt=$(runZv)
    rt=$(runRef)
  else
    rt=$(runRef)
    zt=$(runZv)
  fi
  zvTimes+=("$zt")
  refTimes+=("$rt")
  echo "round $i: zv ${zt}s, reference ${rt}s"
done
refBytes=$(cat "$work"/svc*.tgz | wc -c)
grep -E "^ +build " "$work/zv.out" || true

z=$(printf '%s\n' "${zvTimes[@]}" | median)
r=$(printf '%s\n' "${refTimes[@]}" | median)
echo "zv deploy --detach:        ${z}s (median of $repeat)"
echo "tar | pigz -9 + curl:      ${r}s (median of $repeat)"
echo "reference archives:        ${refBytes} bytes (tar | pigz -9 of the four contexts)"
echo "ratio:                     $(echo "scale=2; $z / $r" | bc)x"
