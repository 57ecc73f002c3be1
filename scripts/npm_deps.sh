#!/usr/bin/env bash
# Installs the pinned client libraries that the conformance tests drive
# (tests/conformance/package-lock.json) into build/npm/node_modules, with
# npm's cache under build/npm too; does nothing while the installed
# lockfile is the committed one. No package's install scripts run.
set -euo pipefail
cd "$(dirname "$0")/.."

src=tests/conformance
dst=build/npm
for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "npm_deps: $tool is needed for the conformance tests (Node.js 18 or later: apt-get install nodejs npm)" >&2
    exit 1
  fi
done
# The pinned clients and the browser driver run on Node.js 18, Debian 12's.
major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$major" -lt 18 ]; then
  echo "npm_deps: the conformance tests need Node.js 18 or later; $(command -v node) is $(node --version)" >&2
  exit 1
fi

want="$(cat "$src/package.json" "$src/package-lock.json" | sha256sum | cut -d' ' -f1)"
stamp="$dst/installed.sha256"
if [ -d "$dst/node_modules" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

echo "npm_deps: installing the conformance test clients into $dst"
mkdir -p "$dst"
rm -f "$stamp"
cp "$src/package.json" "$src/package-lock.json" "$dst/"
(cd "$dst" && npm ci --ignore-scripts --no-audit --no-fund --cache "$PWD/cache")
echo "$want" >"$stamp"
