#!/usr/bin/env bash
# scripts/fetch-signed-efi.sh [DIR]
# Real signed PE files that nobody here made, for the Authenticode tests:
# Debian's signed EFI binaries, fetched with apt-get download and unpacked with
# dpkg-deb into DIR (default build/debian-signed), nothing of them committed.
#   fbia32.efi, mmia32.efi   PE32, from shim-helpers-i386-signed:i386
#   fbx64.efi, mmx64.efi     PE32+, from shim-helpers-amd64-signed
#   shimx64.efi              PE32+ with two certificate entries, from shim-signed
#   fwupdx64.efi             PE32+ whose signature names other data than a PE image,
#                            from fwupd-amd64-signed
#   debian-ca.pem            the CA certificate that shim carries (its .vendor_cert
#                            section) and that signs the helpers
# Quick when DIR is complete. Exits non-zero when a package cannot be fetched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/debian-signed}
files=(fbia32.efi mmia32.efi fbx64.efi mmx64.efi shimx64.efi fwupdx64.efi debian-ca.pem)

complete=1
for file in "${files[@]}"; do [ -s "$dir/$file" ] || complete=0; done
[ "$complete" -eq 1 ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dir"
# apt downloads as the unprivileged _apt user when it can write the folder.
chmod 0777 "$work"
packages=(shim-helpers-i386-signed:i386 shim-helpers-amd64-signed shim-signed fwupd-amd64-signed)
if ! (cd "$work" && apt-get download -q "${packages[@]}" >/dev/null 2>&1); then
  apt-get update -q >/dev/null
  (cd "$work" && apt-get download -q "${packages[@]}" >/dev/null)
fi
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
for name in fbia32 mmia32 fbx64 mmx64 shimx64; do
  cp "$work/root/usr/lib/shim/$name.efi.signed" "$dir/$name.efi"
done
cp "$work/root/usr/libexec/fwupd/efi/fwupdx64.efi.signed" "$dir/fwupdx64.efi"

# shim's .vendor_cert section starts with four 32-bit little-endian fields: the
# size of the trusted certificate, the size of the deny list, and their offsets
# in the section. The certificate is DER.
objcopy -O binary --only-section=.vendor_cert "$dir/shimx64.efi" "$work/vendor_cert.bin"
read -r size _ offset _ < <(od -An -tu4 -N16 "$work/vendor_cert.bin")
dd if="$work/vendor_cert.bin" of="$work/ca.der" bs=1 skip="$offset" count="$size" status=none
openssl x509 -inform DER -in "$work/ca.der" -out "$dir/debian-ca.pem"
echo "fetched Debian's signed EFI binaries into $dir" >&2
