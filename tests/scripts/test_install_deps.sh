#!/usr/bin/env bash
# scripts/install-deps against a fake dpkg and apt: a run that finds every
# package asks dpkg once and installs nothing; the next run asks nothing; a
# package removed since is found and installed, and the run says so.
#
#     test_install_deps.sh path/to/install-deps
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/dpkg"
export DPKG_ADMINDIR="$work/dpkg"
echo "first state" >"$DPKG_ADMINDIR/status"
: >"$work/missing"

# Every package asked for is installed unless named in $work/missing.
cat >"$work/bin/dpkg-query" <<FAKE
#!/usr/bin/env bash
echo "\$*" >>"$work/dpkg-calls"
for p in "\$@"; do
  [[ "\$p" == -* ]] && continue
  if grep -qxF "\$p" "$work/missing"; then echo "\$p un "; else echo "\$p ii "; fi
done
FAKE
cat >"$work/bin/apt-get" <<FAKE
#!/usr/bin/env bash
echo "\$*" >>"$work/apt-calls"
FAKE
cat >"$work/bin/sudo" <<'FAKE'
#!/usr/bin/env bash
exec "$@"
FAKE
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH"
stamp="$work/build/install-deps.stamp"

fail() { echo "FAIL: $*" >&2; exit 1; }
calls() { [[ -f "$1" ]] && wc -l <"$1" || echo 0; }

out=$(bash "$script" "$stamp")
[[ -z "$out" ]] || fail "a run with nothing to install printed: $out"
[[ $(calls "$work/dpkg-calls") -eq 1 ]] || fail "dpkg-query was not asked exactly once"
[[ ! -f "$work/apt-calls" ]] || fail "apt-get ran with nothing to install"
[[ -s "$stamp" ]] || fail "no stamp written"

bash "$script" "$stamp" >/dev/null
[[ $(calls "$work/dpkg-calls") -eq 1 ]] || fail "dpkg-query was asked again although nothing changed"

# A package removed: dpkg's database changes with it.
echo xvfb >"$work/missing"
echo "second state, longer" >"$DPKG_ADMINDIR/status"
out=$(bash "$script" "$stamp")
[[ $(calls "$work/dpkg-calls") -eq 2 ]] || fail "the changed database was not checked again"
grep -q "install -y -qq --no-install-recommends xvfb$" "$work/apt-calls" || fail "xvfb was not installed: $(cat "$work/apt-calls")"
[[ "$out" == *"installing xvfb"* && "$out" == *"installed xvfb"* ]] || fail "the run did not say what it installed: $out"

# Without a stamp every run checks.
bash "$script" >/dev/null
[[ $(calls "$work/dpkg-calls") -eq 3 ]] || fail "a run without a stamp did not check"
echo "install-deps: ok"
