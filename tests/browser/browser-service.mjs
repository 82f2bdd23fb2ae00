#!/usr/bin/env node
// A long-lived headless Chromium that plays the user's browser for the proof
// page. Each authenticator profile has its own tab with its own CDP virtual
// authenticator; the tab stays open between ceremonies, because a passkey
// made in one ceremony is needed by the next and Chromium never exports a
// credential's PRF secret.
//
//   browser-service.mjs --socket PATH [--chromium /usr/bin/chromium]
//
// Listens for HTTP on the Unix socket PATH:
//   POST /ceremony {"url": "http://localhost:PORT/proof/TOKEN", "profile": "prf", "session": "…",
//                   "touch": "second"}
//     opens the page in the profile's tab, presses its button and answers with
//     {"status", "statuses", "creations", "assertions"} once the page has ended.
//     A new session (one per test) starts with new tabs and authenticators: a
//     virtual authenticator holds only three passkeys.
//     In a tab with two authenticators, "touch" names the one the user touches
//     ("first" or "second"; "holder": the one holding the credential the page
//     expects), or one per page mode ("unlock:first,enroll:second"); the other
//     never answers. Without it both may.
//   POST /quit  closes the browser and ends the service.
import { chromium } from "playwright-core";
import fs from "node:fs";
import http from "node:http";
import process from "node:process";

const options = { socket: "", chromium: "/usr/bin/chromium" };
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
if (!options.socket) {
  console.error("usage: browser-service.mjs --socket PATH [--chromium PATH]");
  process.exit(64);
}

// The authenticator options of each profile. "prf" is a passkey provider
// with PRF; "hmac-secret" a security key that only answers PRF on assertion;
// "no-prf" has neither; "unverified" is a prompt the user cancels;
// "declines-once" is a prompt the user cancels once, then, after pressing
// the page's button again, approves (the virtual authenticator's verification
// cannot be switched on, so a verifying one takes its place); "pair" is a
// passkey provider and a USB security key with PRF, side by side.
const base = {
  protocol: "ctap2",
  ctap2Version: "ctap2_1",
  transport: "internal",
  hasResidentKey: true,
  hasUserVerification: true,
  isUserVerified: true,
  automaticPresenceSimulation: true,
};
const profiles = {
  prf: { ...base, hasPrf: true },
  "hmac-secret": { ...base, hasHmacSecret: true },
  "no-prf": { ...base },
  unverified: { ...base, hasPrf: true, isUserVerified: false },
  "declines-once": { ...base, hasPrf: true, isUserVerified: false },
  pair: [{ ...base, hasPrf: true }, { ...base, transport: "usb", hasPrf: true }],
};
const touchNames = ["first", "second"];

// Every status the page shows, and how often it asked the authenticator.
const recorder = () => {
  window.__ferrolatch = { statuses: [], creations: 0, assertions: 0 };
  const credentials = navigator.credentials;
  const create = credentials.create.bind(credentials);
  const get = credentials.get.bind(credentials);
  credentials.create = (request) => { window.__ferrolatch.creations++; return create(request); };
  credentials.get = (request) => { window.__ferrolatch.assertions++; return get(request); };
  document.addEventListener("DOMContentLoaded", () => {
    const status = document.getElementById("status");
    if (!status) return;
    window.__ferrolatch.statuses.push(status.textContent);
    new MutationObserver(() => window.__ferrolatch.statuses.push(status.textContent))
      .observe(status, { childList: true, characterData: true, subtree: true });
  });
};

const launchArguments = [];
if (process.getuid && process.getuid() === 0) launchArguments.push("--no-sandbox");
const browser = await chromium.launch({ executablePath: options.chromium, headless: true, args: launchArguments });
const context = await browser.newContext();
const tabs = new Map();

async function tabFor(profile, owner) {
  const existing = tabs.get(profile);
  if (existing && existing.owner === owner) return existing;
  if (existing) {
    await existing.page.close();
    tabs.delete(profile);
  }
  const authenticators = profiles[profile];
  if (!authenticators) throw new Error(`unknown authenticator profile ${profile}`);
  const page = await context.newPage();
  await page.addInitScript(recorder);
  const session = await context.newCDPSession(page);
  await session.send("WebAuthn.enable");
  const ids = [];
  for (const options of [].concat(authenticators))
    ids.push((await session.send("WebAuthn.addVirtualAuthenticator", { options })).authenticatorId);
  const tab = { page, session, ids, options: authenticators, owner };
  tabs.set(profile, tab);
  return tab;
}

// For a profile of one authenticator.
async function replaceAuthenticator(tab, options) {
  await tab.session.send("WebAuthn.removeVirtualAuthenticator", { authenticatorId: tab.ids[0] });
  tab.ids[0] = (await tab.session.send("WebAuthn.addVirtualAuthenticator", { options })).authenticatorId;
}

// "first", or per page mode: "unlock:first,enroll:second" (a mode not named: both).
function touchFor(touch, mode) {
  let chosen = touch;
  if (touch.includes(":")) {
    const byMode = Object.fromEntries(touch.split(",").map((part) => part.split(":")));
    chosen = byMode[mode] || "";
  }
  if (chosen && chosen !== "holder" && !touchNames.includes(chosen))
    throw new Error(`unknown authenticator to touch: ${touch}`);
  return chosen;
}

// CDP names a credential in standard base64; the page in base64url.
const asBase64URL = (text) => text.replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

async function holds(tab, id, credential) {
  const { credentials } = await tab.session.send("WebAuthn.getCredentials", { authenticatorId: id });
  return credentials.some((held) => asBase64URL(held.credentialId) === credential);
}

// Only the touched authenticator answers; an untouched one waits for a
// touch that never comes, as a key left in the drawer would.
async function touchOnly(tab, touch, expectedCredential) {
  for (let i = 0; i < tab.ids.length; i++) {
    let enabled = !touch || touch === touchNames[i];
    if (touch === "holder") enabled = !!expectedCredential && (await holds(tab, tab.ids[i], expectedCredential));
    await tab.session.send("WebAuthn.setAutomaticPresenceSimulation", { authenticatorId: tab.ids[i], enabled });
  }
}

const ended = () => {
  const status = document.getElementById("status").textContent;
  const button = document.getElementById("go");
  if (status.startsWith("Proof stopped: ")) return !button.disabled;
  return button.disabled && /^(Passkey enrolled|Passkey accepted)\./.test(status);
};

// One ceremony at a time: every tab shares one browser.
let queue = Promise.resolve();

async function ceremony({ url, profile = "prf", session: owner = "", touch = "" }) {
  if (typeof url !== "string" || !/^http:\/\/localhost:[0-9]+\//.test(url))
    throw new Error(`refusing a page that is not on http://localhost:PORT: ${url}`);
  const tab = await tabFor(profile, owner);
  const page = tab.page;
  const declinesOnce = profile === "declines-once";
  if (declinesOnce) await replaceAuthenticator(tab, tab.options);
  // WebAuthn answers only the focused tab.
  await page.bringToFront();
  const response = await page.goto(url, { waitUntil: "domcontentloaded", timeout: 30000 });
  // Not the proof page: whatever the server answered instead.
  if (!(await page.$("#go")))
    return { status: `Page ${response.status()}: ${await page.evaluate(() => document.body.textContent)}`,
             statuses: [], creations: 0, assertions: 0 };
  const expected = await page.evaluate(() => ({ mode, existingCredential }));
  await touchOnly(tab, touchFor(touch, expected.mode), expected.existingCredential);
  await page.click("#go", { timeout: 30000 });
  // Ended: stopped (button enabled again) or the server's answer shown.
  await page.waitForFunction(ended, null, { timeout: 90000, polling: 100 });
  if (declinesOnce) {
    await replaceAuthenticator(tab, { ...tab.options, isUserVerified: true });
    await page.click("#go", { timeout: 30000 });
    await page.waitForFunction(ended, null, { timeout: 90000, polling: 100 });
  }
  const result = await page.evaluate(() => ({
    status: document.getElementById("status").textContent,
    ...window.__ferrolatch,
  }));
  return result;
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    let text = "";
    request.setEncoding("utf8");
    request.on("data", (chunk) => (text += chunk));
    request.on("end", () => resolve(text));
    request.on("error", reject);
  });
}

const server = http.createServer(async (request, response) => {
  const answer = (status, object) => {
    response.writeHead(status, { "Content-Type": "application/json" });
    response.end(JSON.stringify(object));
  };
  try {
    if (request.method === "POST" && request.url === "/quit") {
      answer(200, { quitting: true });
      await shutdown();
      return;
    }
    if (request.method !== "POST" || request.url !== "/ceremony") return answer(404, { error: "not found" });
    const job = JSON.parse(await readBody(request));
    const run = queue.then(() => ceremony(job));
    queue = run.catch(() => {});
    answer(200, await run);
  } catch (error) {
    answer(500, { error: String(error && error.message ? error.message : error) });
  }
});

let closing = false;
async function shutdown() {
  if (closing) return;
  closing = true;
  server.close();
  await browser.close().catch(() => {});
  fs.rmSync(options.socket, { force: true });
  process.exit(0);
}
process.on("SIGTERM", shutdown);
process.on("SIGINT", shutdown);
browser.on("disconnected", () => { if (!closing) process.exit(1); });

fs.rmSync(options.socket, { force: true });
server.listen(options.socket, () => console.log(`browser service ready on ${options.socket}`));
