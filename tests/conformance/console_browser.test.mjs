// The console in a real browser: Debian's Chromium, headless, driven by
// playwright-core over its own protocol, against the built gateway. It logs
// in with the client key, unlocks administration with the operator key,
// adds a provider, and after a restart enables it and, after another, sees
// it enabled on the page. The last screenshot is kept beside this file in
// the build tree (console_browser.png).
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { chromium } from "playwright-core";

import { startFakeUpstream, startGateway } from "./gateway.mjs";

const chromiumPath = process.env.VASTOLIN_CHROMIUM || "/usr/bin/chromium";
const screenshot = path.join(path.dirname(fileURLToPath(import.meta.url)), "console_browser.png");
const operatorKey = "vln_op_" + randomBytes(32).toString("base64url");

let upstream;
let gateway;
let profile;
let context;

before(async () => {
  upstream = await startFakeUpstream();
  gateway = await startGateway([{ name: "first", baseURL: upstream.recipeURL("model=first"), model: "first", tools: true }], {
    operatorKey,
  });
  profile = await mkdtemp(path.join(tmpdir(), "vastolin-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking"],
  });
});

after(async () => {
  try {
    await context?.close();
    await gateway?.stop();
  } finally {
    await upstream?.stop();
    if (profile) await rm(profile, { recursive: true, force: true });
  }
});

// Logs in and unlocks through the two forms; the page is then the
// providers page with the operator's forms.
async function openAsOperator(page) {
  await page.goto(`${gateway.url}/console/login`);
  await page.fill("#credential", gateway.key);
  await Promise.all([page.waitForURL(`${gateway.url}/console`), page.click("text=Open the console")]);
  assert.match(await page.textContent("body"), /read only|Unlock administration/);
  await page.goto(`${gateway.url}/console/operator`);
  await page.fill("#operator_key", operatorKey);
  await Promise.all([page.waitForURL(`${gateway.url}/console`), page.click("text=Unlock administration")]);
  assert.match(await page.textContent("h2"), /Add a provider/);
}

test("log in, unlock, add and enable a provider, and see it on the page", async () => {
  const page = await context.newPage();
  await openAsOperator(page);
  const add = page.locator('form[action="/console/provider?action=add"]');
  await add.locator('input[name="name"]').fill("added");
  await add.locator('input[name="base_url"]').fill("http://127.0.0.1:9/v1");
  await add.locator('input[name="model"]').fill("added");
  await add.locator('select[name="tier"]').selectOption("free");
  await add.locator("button").click();
  assert.match(await page.textContent(".answer"), /^Saved\. The catalog is read at start/);

  // The catalog is read at start; the new session after the restart sees it.
  await gateway.restart();
  await openAsOperator(page);
  const row = page.locator('tr[data-name="added"]');
  assert.match(await row.textContent(), /disabled/);
  await row.getByRole("button", { name: "Enable" }).click();
  assert.match(await page.textContent(".answer"), /^Saved\./);

  await gateway.restart();
  await openAsOperator(page);
  const enabled = page.locator('tr[data-name="added"]');
  const text = await enabled.textContent();
  assert.doesNotMatch(text, /state disabled/);
  assert.match(text, /cred/);
  assert.equal(await enabled.getByRole("button", { name: "Disable" }).count(), 1);
  assert.doesNotMatch(await page.content(), new RegExp(operatorKey.slice(7)));
  await page.screenshot({ path: screenshot, fullPage: true });
});
