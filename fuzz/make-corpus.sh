#!/usr/bin/env bash
# make-corpus.sh SEEDGEN OUTDIR [BUILD]
# Writes seed inputs into OUTDIR/image_layout, OUTDIR/trailer, OUTDIR/base64, OUTDIR/stamp,
# OUTDIR/signature, OUTDIR/authenticode and OUTDIR/request: synthesized ones always, and ones cut from real packages when the main build
# (BUILD, default build/) has the launcher, the probe payload and the qpk tool.
# Real packages go in shrunk (fuzz_seedgen compact) to keep the seeds small. The authenticode seeds
# are real signatures (a first byte of 0, then the DER) and whole signed files (a first byte of 1):
# packages signed here in every form osslsigncode writes (nested, page hashes, timestamped) and
# Debian's signed EFI binaries (build/debian-signed, from scripts/fetch-signed-efi.sh).
set -euo pipefail

seedgen=$1
out=$2
root=$(cd "$(dirname "$0")/.." && pwd)
build=${3:-$root/build}

launcher=$build/win32/launcher/launcher.exe
payload=$build/win32/tests/tools/probe.exe
qpk=$build/native/tools/qpk/qpk

mkdir -p "$out/image_layout" "$out/trailer" "$out/base64" "$out/stamp" "$out/signature" "$out/authenticode" \
  "$out/request"
"$seedgen" synth "$out"

# Request seeds: a byte choosing the parser (0 link, 1 range, 2 entity tags,
# 3 date), a byte for its argument, then the text.
request() { printf "$2" >"$out/request/$1.bin"; }
sig=$(printf '%064d' 0 | tr 0 a)
request link '\000\000/setup?params=eyJhIjoxfQ&ts=1700000000&sig='"$sig"'&picture=spring&icon=blue&kid=2025b&utm_source=mail'
request link-absolute '\000\000http://downloads.example:8080/setup.exe?ts=1700000000&params=&sig='"$sig"
request range '\001\024bytes=0-99'
request range-suffix '\001\024bytes=-500'
request range-open '\001\024bytes=100-, 200-300'
request etags '\002\003"3333333333333333333333333333333333333333333333333333333333333333", W/"x", *'
request date '\003\000Sun, 06 Nov 1994 08:49:37 GMT'
request date-rfc850 '\003\000Sunday, 06-Nov-94 08:49:37 GMT'
request date-asctime '\003\000Sun Nov  6 08:49:37 1994'

note() { echo "make-corpus: $*" >&2; }

if [ ! -f "$launcher" ]; then
  note "no $launcher (run ./dev.sh build): synthesized seeds only"
  exit 0
fi
"$seedgen" compact "$launcher" "$out/image_layout/bare-launcher.bin"

missing=""
[ -x "$qpk" ] || missing+=" $qpk"
[ -f "$payload" ] || missing+=" $payload"
for tool in osslsigncode openssl; do command -v $tool >/dev/null || missing+=" $tool"; done
if [ -n "$missing" ]; then
  note "missing:$missing: no stamped-package seeds"
  exit 0
fi

work=$out/.packages
mkdir -p "$work"
"$qpk" build --launcher "$launcher" --payload "$payload" -o "$work/built.exe" >/dev/null
"$root/tests/e2e/make-keys.sh" "$work/keys"
osslsigncode sign -certs "$work/keys/cert.pem" -key "$work/keys/key.pem" \
  -in "$work/built.exe" -out "$work/signed.exe" >/dev/null
printf 'PNG-ish picture bytes' >"$work/picture.bin"
printf 'ICO-ish icon bytes' >"$work/icon.bin"
long=$(printf '{"id":4242,"name":"demo","tags":["a","b","c"],"url":"https://example.invalid/x"}' | base64 -w0)

stamp() {  # NAME ARGS...: a stamped package and the seeds cut from it
  local name=$1
  shift
  "$qpk" stamp "$work/signed.exe" -o "$work/$name.exe" "$@" >/dev/null
  "$seedgen" compact "$work/$name.exe" "$out/image_layout/$name.bin"
  "$seedgen" compact "$work/$name.exe" "$out/trailer/package-$name.bin"
  "$seedgen" table "$work/$name.exe" "$out/trailer/table-$name.bin"
  "$seedgen" params "$work/$name.exe" "$out/base64/params-$name.txt"
  "$seedgen" stamp "$work/$name.exe" "$out/stamp/$name.bin"
  "$seedgen" signature "$work/$name.exe" "$out/signature/$name.bin"
}

"$seedgen" compact "$work/signed.exe" "$out/image_layout/signed.bin"
"$seedgen" table "$work/signed.exe" "$out/trailer/table-signed.bin"
"$seedgen" stamp "$work/signed.exe" "$out/stamp/signed.bin"
"$seedgen" signature "$work/signed.exe" "$out/signature/signed.bin"
stamp v1 --params-text e30
stamp v1-long --params-text "$long"
stamp v2-empty --params-text e30 --format 2
stamp v2 --params-text "$long" --picture "$work/picture.bin" --icon "$work/icon.bin"
stamp v2-picture --params-text e30 --picture "$work/picture.bin"
stamp v1-attribute --params-text e30 --layout attribute
stamp v2-attribute --params-text "$long" --picture "$work/picture.bin" --icon "$work/icon.bin" --layout attribute

# Authenticode seeds: whole files (first byte 1) and their signatures alone (first byte 0).
whole() { { printf '\001'; cat "$1"; } >"$out/authenticode/$2.bin"; }
signature() {
  osslsigncode extract-signature -in "$1" -out "$work/$2.der" >/dev/null
  { printf '\000'; cat "$work/$2.der"; } >"$out/authenticode/signature-$2.bin"
}
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Seed Time Stamping" -days 3650 \
  -addext "extendedKeyUsage=critical,timeStamping" -keyout "$work/tsa-key.pem" -out "$work/tsa.pem" >/dev/null 2>&1
sign() {  # NAME IN ARGS...
  local name=$1 in=$2
  shift 2
  osslsigncode sign -certs "$work/keys/cert.pem" -key "$work/keys/key.pem" "$@" -in "$in" -out "$work/signed-$name.exe" \
    >/dev/null
}
"$seedgen" compact "$work/built.exe" "$work/small.exe"
sign small "$work/small.exe"
sign sha1 "$work/small.exe" -h sha1
sign dual "$work/signed-sha1.exe" -nest -h sha256 -ph
sign timestamped "$work/small.exe" -TSA-certs "$work/tsa.pem" -TSA-key "$work/tsa-key.pem" -TSA-time 1700000000
for name in small dual timestamped; do
  whole "$work/signed-$name.exe" "$name"
  signature "$work/signed-$name.exe" "$name"
  "$seedgen" signature "$work/signed-$name.exe" "$out/signature/$name.bin"
done
debian=$build/debian-signed
if [ -f "$debian/fbia32.efi" ]; then
  whole "$debian/fbia32.efi" fbia32
  whole "$debian/fbx64.efi" fbx64
  signature "$debian/fbx64.efi" fbx64
else
  note "no $debian (run scripts/fetch-signed-efi.sh): no Debian seeds"
fi
rm -rf "$work"
